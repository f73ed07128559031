/*
 * Checks the container format against an independent implementation, then the conversion of
 * certificate files to containers and back. A container is a 16-byte counter block followed by
 * AES-256-CTR output as long as the plain text, and the key comes from the SHA-384 digest of the
 * clinic ID and a pass phrase. Init sets that key for the Encrypt, Decrypt and Convert calls that
 * follow, so a test must call it first and again to switch clinics. Decrypt replaces its argument
 * in place.
 */
#include "crypto/container.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#ifdef _WIN32
#include <openssl/evp.h>
#endif
#include "tests/support/test_support.h"

namespace kelvora::crypto {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::Shell;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;

// Looping over unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives
// d[10] and d[15], "af". The digits must be lower case like the oracle's, or the check that a
// fresh counter block differs from the derived IV would pass on case alone.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Expects an even number of digits; a last odd one is dropped. std::stoi throws if a pair does not
// start with a number.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Repeatable binary data: the first bytes are 7, 138 and 13 (269 & 0xFF). As 131 is odd, any 256
// bytes in a row contain every value once, zero included.
std::string sampleBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// The oracle: the openssl command, independent of the code under test. A
// Windows test cannot start it; there the library's EVP calls stand in.
#ifndef _WIN32
std::string sha384Hex(const TempDir& dir, const std::string& data) {
  // Passing the data through a file keeps the pass phrase out of the shell's quoting.
  WriteText(dir / "digested", data);
  // With -r the digest comes first on the line; its 96 hex digits are the 48 bytes of SHA-384, and
  // cut drops the file name.
  return Shell("openssl dgst -sha384 -r < '" + (dir / "digested").string() + "' | cut -c1-96");
}

std::string aesCtr(const TempDir& dir, const std::string& keyHex, const std::string& ivHex, const std::string& plain) {
  WriteText(dir / "plain", plain);
  Shell("openssl enc -aes-256-ctr -K " + keyHex + " -iv " + ivHex + " -in '" + (dir / "plain").string() + "' -out '" +
        (dir / "cipher").string() + "'");
  return ReadText(dir / "cipher");
}
#else
std::string sha384Hex(const TempDir&, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha384(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string aesCtr(const TempDir&, const std::string& keyHex, const std::string& ivHex, const std::string& plain) {
  // EVP reads 32 key bytes and 16 IV bytes without being told a length, so the hex strings must
  // have 64 and 32 digits. The extra block in out is spare room, trimmed off by the resize at the
  // end.
  std::string key = unhex(keyHex), iv = unhex(ivHex), out(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}
#endif

// The key, IV and ciphertext computed by the oracle.
TEST(Container, MatchesOpensslCommand) {
  TempDir dir;
  // The ID enters the digest as decimal text, so -5 contributes its minus sign.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{10002}}) {
    // The sizes cover no data, part of a block, one block plus a byte, and many blocks with a
    // partial last one (1000 = 62 * 16 + 8).
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{1000}}) {
      std::string plain = sampleBytes(n);
      std::string digest = sha384Hex(dir, std::to_string(id) + deploy::kPassPhrase);
      // The 96 digits split exactly: 64 for the 32-byte key and 32 for the 16-byte IV.
      std::string key = digest.substr(0, 64), iv = digest.substr(64, 32);
      std::string cipher = aesCtr(dir, key, iv, plain);

      Init(id);
      SCOPED_TRACE("id " + std::to_string(id) + ", " + std::to_string(n) + " bytes");
      // A container written by earlier builds: the derived IV in its header.
      std::string old = unhex(iv) + cipher;
      ASSERT_FALSE(Decrypt(old));
      EXPECT_EQ(old, plain);
      // One written now: a fresh counter block, the same key.
      std::string container = Encrypt(plain);
      // Counter mode adds no padding, so 17 bytes of plain text give a container of 33.
      ASSERT_EQ(container.size(), n + 16);
      EXPECT_NE(hex(container.substr(0, 16)), iv);
      // The counter block is fresh for each container, so the oracle has to be given the one found
      // in the header.
      EXPECT_EQ(container.substr(16), aesCtr(dir, key, hex(container.substr(0, 16)), plain));
      ASSERT_FALSE(Decrypt(container));
      EXPECT_EQ(container, plain);
    }
  }
}

// The counter is one 128-bit big-endian integer: it carries out of the low
// 64 bits into the high ones.
TEST(Container, CounterCarriesAcross64Bits) {
  TempDir dir;
  InitWithPassPhrase(7, "test phrase");
  std::string digest = sha384Hex(dir, "7test phrase");
  // The low half starts two below its overflow. The four blocks of the 64 bytes use low halves
  // ...fe, ...ff, 0 and 1, and at the third the high half must go from 0xff to 0x100.
  std::string iv = "00000000000000fffffffffffffffffe";
  std::string plain = sampleBytes(64);
  std::string container = unhex(iv) + aesCtr(dir, digest.substr(0, 64), iv, plain);
  ASSERT_FALSE(Decrypt(container));
  EXPECT_EQ(container, plain);
}

TEST(Container, EdgesOfTheFormat) {
  Init(10002);
  std::string empty = Encrypt("");
  EXPECT_EQ(empty.size(), 16u);
  std::string sixteen = empty;
  ASSERT_FALSE(Decrypt(sixteen));
  EXPECT_EQ(sixteen, "");
  // One byte less than the counter block: Decrypt must report an error and leave its argument as
  // it was.
  std::string fifteen(15, 'x');
  Error e = Decrypt(fifteen);
  ASSERT_TRUE(e);
  EXPECT_EQ(fifteen, std::string(15, 'x'));

  // Two containers of one clinic never share a key stream.
  std::string a = Encrypt("same bytes"), b = Encrypt("same bytes");
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_NE(a.substr(16), b.substr(16));
  ASSERT_FALSE(Decrypt(a));
  ASSERT_FALSE(Decrypt(b));
  EXPECT_EQ(a, b);

  // No authentication: a changed counter block decrypts to other bytes.
  Init(10002);
  std::string plain = sampleBytes(40);
  std::string c = Encrypt(plain);
  c[3] = static_cast<char>(c[3] ^ 1);
  ASSERT_FALSE(Decrypt(c));
  EXPECT_EQ(c.size(), plain.size());
  EXPECT_NE(c, plain);
}

// Only the last extension is replaced, so a.b.c becomes a.b.p12, and a name without one gets it
// appended. The path is also normalised: ./dir//x.p12 gives dir/x.dat.
TEST(Conversion, OutputPaths) {
  struct Case {
    std::string in;
    Direction dir;
    std::string want;
  } cases[] = {
      {"/certs/clinic.p12", Direction::Encrypt, "/certs/clinic.dat"},
      {"clinic.pfx", Direction::Encrypt, "clinic.dat"},
      {"/x/agent.dat", Direction::Decrypt, "/x/agent.p12"},
      {"cert", Direction::Encrypt, "cert.dat"},
      {"dir/a.b.c", Direction::Decrypt, "dir/a.b.p12"},
      {"./dir//x.p12", Direction::Encrypt, "dir/x.dat"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertedPath(c.in, c.dir), kelvora::testing::Native(c.want)) << c.in;
}

TEST(Conversion, WritesBesideInputAndDeletesOnlyWhenAsked) {
  TempDir dir;
  Init(1);
  // Decrypting accepts only a result that is PKCS#12, so the round trip needs a real certificate
  // file. Encrypting makes no such demand, as "abc" shows below.
  const std::string p12 = ReadText(kelvora::testing::SharedPKI().clientP12);
  std::string in = (dir / "clinic.p12").string();
  WriteText(in, p12);
  ASSERT_FALSE(Convert(Direction::Encrypt, in, p12, DeleteInput::No));
  EXPECT_TRUE(std::filesystem::exists(in));
  std::string dat = (dir / "clinic.dat").string();
  std::string written = ReadText(dat);
  ASSERT_FALSE(Decrypt(written));
  EXPECT_EQ(written, p12);

  // With the original gone, the certificate file found afterwards can only come from the
  // conversion.
  std::filesystem::remove(in);
  ASSERT_FALSE(Convert(Direction::Decrypt, dat, ReadText(dat), DeleteInput::Yes));
  EXPECT_FALSE(std::filesystem::exists(dat));
  EXPECT_EQ(ReadText(in), p12);

  // An output that replaces its input is never deleted afterwards.
  std::string same = (dir / "x.dat").string();
  WriteText(same, "abc");
  // The output path of x.dat is x.dat itself, so obeying DeleteInput::Yes would remove the result
  // just written.
  ASSERT_FALSE(Convert(Direction::Encrypt, same, "abc", DeleteInput::Yes));
  written = ReadText(same);
  ASSERT_FALSE(Decrypt(written));
  EXPECT_EQ(written, "abc");

  // Decrypted bytes that are no PKCS#12 (another clinic's key) write and
  // remove nothing.
  ASSERT_FALSE(Convert(Direction::Encrypt, in, p12, DeleteInput::No));
  Init(2);
  Error e = Convert(Direction::Decrypt, dat, ReadText(dat), DeleteInput::Yes);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "the container does not open with this clinic ID");
  EXPECT_TRUE(std::filesystem::exists(dat));
  EXPECT_EQ(ReadText(in), p12);

  // Five bytes can't hold a counter block, so this must fail. The next call fails because the
  // folder for its output does not exist.
  EXPECT_TRUE(Convert(Direction::Decrypt, in, "short", DeleteInput::Yes));
  EXPECT_TRUE(Convert(Direction::Encrypt, (dir / "missing" / "a.p12").string(), "abc", DeleteInput::No));
}

// Decrypting with -delete, each file call failing in turn: the container is
// kept unless the certificate file is whole beside it.
TEST(Conversion, EachFailingFileCallKeepsTheContainer) {
  TempDir dir;
  Init(1);
  const std::string p12 = ReadText(kelvora::testing::SharedPKI().clientP12);
  const std::string dat = (dir / "clinic.dat").string(), out = (dir / "clinic.p12").string();
  const std::string container = Encrypt(p12);
  Error err;
  kelvora::testing::ForEachFileFault(
      [&] {
        // Each run has to start from the same state, a whole container and no certificate file,
        // whatever the previous fault left behind.
        std::filesystem::remove(out);
        WriteText(dat, container);
        err = Convert(Direction::Decrypt, dat, container, DeleteInput::Yes);
      },
      [&](const kelvora::testing::InjectedFault& f) {
        EXPECT_EQ(kelvora::testing::TempFilesUnder(dir.path()), std::vector<std::string>{});
        // The container may disappear only once the complete certificate is in place, and a
        // certificate file that exists must be complete even when the conversion failed.
        if (!std::filesystem::exists(dat)) {
          EXPECT_EQ(ReadText(out), p12);
        }
        if (std::filesystem::exists(out)) {
          EXPECT_EQ(ReadText(out), p12);
        }
        // A failing Remove is exempt from this check; for other failing calls the error must carry
        // the text of the injected fault.
        if (f.call != 0 && f.op != platform::FileOp::Remove) {
          ASSERT_TRUE(err);
          EXPECT_NE(err.Message().find(f.Text()), std::string::npos) << err.Message();
        }
      });
}

}  // namespace
}  // namespace kelvora::crypto
