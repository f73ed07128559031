#include "crypto/container.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "base/format.h"
#include "build_settings.h"
#include "crypto/pkcs12.h"
#include "platform/files.h"
#include "platform/path.h"

namespace kelvora::crypto {
namespace {

struct Keys {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, kIVSize> iv{};
  std::int64_t clinicID = 0;
};
Keys g_keys;

void ctr(const unsigned char* iv, const unsigned char* in, std::size_t n, unsigned char* out) {
  if (n == 0) return;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, g_keys.key.data(), iv);
  // EVP lengths are int: feed large inputs in chunks of whole blocks.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t off = 0; off < n; off += kChunk) {
    std::size_t part = std::min(kChunk, n - off);
    EVP_EncryptUpdate(ctx, out + off, &len, in + off, static_cast<int>(part));
  }
  EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

void InitWithPassPhrase(std::int64_t clinicID, std::string_view passPhrase) {
  std::string material = std::to_string(clinicID);
  material += passPhrase;
  unsigned char digest[48];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha384(), nullptr);
  g_keys.clinicID = clinicID;
  std::copy(digest, digest + 32, g_keys.key.begin());
  std::copy(digest + 32, digest + 48, g_keys.iv.begin());
  OPENSSL_cleanse(digest, sizeof digest);
  Wipe(material);
}

void Init(std::int64_t clinicID) { InitWithPassPhrase(clinicID, deploy::kPassPhrase); }

std::int64_t KeyClinicID() { return g_keys.clinicID; }

std::string RandomKey() {
  // The system's generator (getrandom on Linux, RtlGenRandom on Windows),
  // not OpenSSL's: the servers' tasks that ask for keys then hold no
  // per-task generator state of the library, which its clean-up at a
  // process's exit would free under them.
  std::random_device system;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t v = system();
    for (int b = 0; b < 4; ++b) base::AppendHexByte(out, static_cast<unsigned char>(v >> (8 * b)));
  }
  return out;
}

std::string Encrypt(std::string_view plain) {
  std::string out(plain.size() + kIVSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A fresh starting counter for every container: two containers under one
  // key must never share a key stream. Readers take it from the header, so
  // containers with the derived value still open, and these open anywhere.
  if (RAND_bytes(o, static_cast<int>(kIVSize)) != 1) std::copy(g_keys.iv.begin(), g_keys.iv.end(), o);
  ctr(o, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), o + kIVSize);
  return out;
}

Error Decrypt(std::string& data) {
  if (data.size() < kIVSize) {
    return base::Errorf("crypto:decrypt, size:%d, err:container is shorter than its %d-byte header", data.size(),
                        kIVSize);
  }
  unsigned char iv[kIVSize];
  std::copy(data.begin(), data.begin() + kIVSize, iv);
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  ctr(iv, p + kIVSize, data.size() - kIVSize, p);
  OPENSSL_cleanse(p + data.size() - kIVSize, kIVSize);
  data.resize(data.size() - kIVSize);
  return {};
}

std::string ConvertedPath(std::string_view input, Direction dir) {
  std::string base = platform::BaseName(input);
  std::string ext = platform::Extension(base);
  base.resize(base.size() - ext.size());
  base += dir == Direction::Encrypt ? ".dat" : ".p12";
  return platform::JoinPath(platform::DirName(input), base);
}

Error Convert(Direction dir, const std::string& inputPath, std::string data, DeleteInput del,
              const std::string& outputPath) {
  const std::string target = outputPath.empty() ? ConvertedPath(inputPath, dir) : platform::CleanPath(outputPath);
  std::string out;
  if (dir == Direction::Encrypt) {
    out = Encrypt(data);
  } else {
    if (Error e = Decrypt(data)) return e;
    // Nothing is written or removed unless the clinic ID was the right one.
    if (!IsPKCS12(data)) {
      Wipe(data);
      return Error::Plain("ContainerError", "the container does not open with this clinic ID");
    }
    out = std::move(data);
  }
  // Both forms hold the clinic's private key: readable by its owner only.
  Error e = platform::WriteFile(platform::FinalTarget(target), out, 0600);
  Wipe(out);
  Wipe(data);
  if (e) return e;
  // When the output replaced the input (enc of a .dat file), removing the
  // input would remove the only copy.
  if (del == DeleteInput::Yes && target != platform::CleanPath(inputPath)) {
    (void)platform::Remove(inputPath);
  }
  return {};
}

}  // namespace kelvora::crypto
