/*
 * Reads PKCS#12 bytes into PEM text, and PEM text into parsed OpenSSL objects. Decoding parses the
 * outer structure, counts the iterations visible without a password, verifies the MAC if there is
 * one, then unpacks each safe and appends its bags. One Budget passes by reference through these
 * steps, so the counts add up over the whole file. OpenSSL's error queue is shared state: the
 * entry points clear it, so a message never comes from an earlier, unrelated call.
 */
#include "crypto/pkcs12.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/owned.h"
#include "crypto/wipe.h"

namespace kelvora::crypto {
namespace {

using BioPtr = Owned<BIO, BIO_free_all>;
using X509Ptr = Owned<X509, X509_free>;
using PKeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using P12Ptr = Owned<PKCS12, PKCS12_free>;
using P8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// The pop_free forms release the elements together with the stack. Owned calls its deleter with
// one argument, hence these two wrappers.
void freeAuthSafes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
void freeBags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }

// The legacy provider carries RC2-40, which older PKCS#12 files use; it is
// loaded here rather than relying on the machine's OpenSSL configuration.
void loadProviders() {
  // Loaded for the life of the process; kept here so they stay reachable.
  static std::once_flag once;
  [[maybe_unused]] static OSSL_PROVIDER* loaded[2] = {};
  std::call_once(once, [] {
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself.
    // Loading "legacy" alone would leave out algorithms such as AES and SHA-2.
    loaded[0] = OSSL_PROVIDER_load(nullptr, "default");
    loaded[1] = OSSL_PROVIDER_load(nullptr, "legacy");
    // A machine without the legacy module is no error at this point; a file that needs it fails
    // later, when its safe or key is decrypted.
    ERR_clear_error();
  });
}

// Reports the oldest queued error, usually the root cause, and drops the rest. With an empty queue
// the message is just the prefix and `what`.
Error sslError(std::string_view what) {
  std::string msg = "pkcs12: " + std::string(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return Error::Plain("PKCS12Error", std::move(msg));
}

void appendPem(std::string& out, const char* type, const unsigned char* der, int len) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, "", der, len);
  char* p = nullptr;
  // `p` points into the BIO's own buffer, so the text is copied out before `bio` frees it, and the
  // buffer is wiped because it may hold a private key.
  long n = BIO_get_mem_data(bio.get(), &p);
  out.append(p, static_cast<std::size_t>(n));
  OPENSSL_cleanse(p, static_cast<std::size_t>(n));
}

// The key in its traditional form: PKCS#1 for RSA, SEC 1 for EC.
Error appendKey(std::string& out, const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = -1;
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "EC")) {
    len = i2d_PrivateKey(key, &der);
  } else {
    return Error::Plain("PKCS12Error", "pkcs12: unsupported private key type");
  }
  if (len <= 0) return sslError("cannot encode private key");
  // The label is the PKCS#8 one although the bytes are in the traditional form. ClientIdentity can
  // still read the block, because it goes by the structure and not by the label.
  appendPem(out, "PRIVATE KEY", der, len);
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return {};
}

// The iterations a file's derivations have asked for so far.
struct Budget {
  long long used = 0;
};

// An iteration count within the bound, and within the file's total.
Error checkCount(long iter, const char* what, Budget& budget) {
  if (iter > kMaxPKCS12Iterations) {
    return Error::Plain("PKCS12Error", std::string("pkcs12: the ") + what + " asks for " + std::to_string(iter) +
                                           " iterations, more than " + std::to_string(kMaxPKCS12Iterations));
  }
  budget.used += iter;
  if (budget.used > kMaxPKCS12TotalIterations) {
    return Error::Plain("PKCS12Error", std::string("pkcs12: the file's derivations ask for more than ") +
                                           std::to_string(kMaxPKCS12TotalIterations) + " iterations in all");
  }
  return {};
}

// The iterations a password-based algorithm asks for (PKCS#12 PBE, PKCS#5
// v1 or PBES2 with PBKDF2); an error for more than the bound or for a form
// this reader does not derive keys with.
Error checkIterations(const X509_ALGOR* alg, const char* what, Budget& budget) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  // Stays -1 when the parameters do not parse or PBES2 names a derivation other than PBKDF2,
  // scrypt for example. ASN1_INTEGER_get also gives -1 for a number too large for a long, so the
  // test below refuses all of these.
  long iter = -1;
  if (OBJ_obj2nid(obj) == NID_pbes2) {
    Owned<PBE2PARAM, PBE2PARAM_free> p2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    if (p2 && p2->keyfunc && OBJ_obj2nid(p2->keyfunc->algorithm) == NID_id_pbkdf2) {
      Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter)));
      if (kdf && kdf->iter) iter = ASN1_INTEGER_get(kdf->iter);
    }
  } else {
    Owned<PBEPARAM, PBEPARAM_free> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
    if (pbe) iter = pbe->iter ? ASN1_INTEGER_get(pbe->iter) : 1;
  }
  ERR_clear_error();
  if (iter < 1) return Error::Plain("PKCS12Error", std::string("pkcs12: unsupported key derivation of the ") + what);
  return checkCount(iter, what, budget);
}

// The shrouded keys' derivations among `bags`, checked before any runs.
Error checkBagIterations(const STACK_OF(PKCS12_SAFEBAG) * bags, Budget& budget) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    // Only shrouded keys carry a derivation of their own; certificate bags and plain key bags cost
    // nothing here.
    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
    if (Error e = checkIterations(alg, "shrouded key", budget)) return e;
  }
  return {};
}

// Decrypting a shrouded key runs its derivation, so checkBagIterations must have passed the same
// bags before. Blocks are appended in bag order, which matters later: ClientIdentity takes the
// first certificate as the client's own.
Error appendBags(std::string& out, const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
          return Error::Plain("PKCS12Error", "pkcs12: unsupported certificate bag type");
        }
        X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert) return sslError("cannot read certificate bag");
        unsigned char* der = nullptr;
        int len = i2d_X509(cert.get(), &der);
        if (len <= 0) return sslError("cannot encode certificate");
        appendPem(out, "CERTIFICATE", der, len);
        OPENSSL_free(der);
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        P8Ptr p8(PKCS12_decrypt_skey(bag, password.data(), static_cast<int>(password.size())));
        if (!p8) return sslError("cannot decrypt shrouded key bag");
        PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
        if (!key) return sslError("cannot read private key");
        if (Error e = appendKey(out, key.get())) return e;
        break;
      }
      case NID_keyBag: {
        // The get0 call lends a pointer that still belongs to the bag, so only the new key is
        // owned here. The certificate and the decrypted key info above are new objects and are
        // freed by their owners.
        PKeyPtr key(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!key) return sslError("cannot read private key");
        if (Error e = appendKey(out, key.get())) return e;
        break;
      }
      default:
        // Other bags (CRLs, secrets, nested safes) carry nothing the client
        // certificate needs.
        break;
    }
  }
  return {};
}

}  // namespace

namespace {

// Every key derivation in sight is checked before the first one runs, each
// alone and all together: the MAC's here, the safes' in checkSafes.
Error checkMac(PKCS12* p12, Budget& budget) {
  if (!PKCS12_mac_present(p12)) return {};
  const ASN1_INTEGER* macIter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
  // The count may be left out of the file, and the format then means 1.
  const long iter = macIter ? ASN1_INTEGER_get(macIter) : 1;
  if (iter < 1) return Error::Plain("PKCS12Error", "pkcs12: the MAC's iteration count is not valid");
  return checkCount(iter, "MAC", budget);
}

// The encrypted safes' derivations and those of the keys in plain safes.
Error checkSafes(STACK_OF(PKCS7) * safes, Budget& budget) {
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
      if (!p7->d.encrypted || !p7->d.encrypted->enc_data) {
        return Error::Plain("PKCS12Error", "pkcs12: damaged encrypted safe");
      }
      if (Error e = checkIterations(p7->d.encrypted->enc_data->algorithm, "encrypted safe", budget)) return e;
    } else if (OBJ_obj2nid(p7->type) == NID_pkcs7_data) {
      // A plain safe that does not unpack is passed over here: appendSafes unpacks it again and
      // reports the error. It also refuses the content types that this loop ignores.
      Owned<STACK_OF(PKCS12_SAFEBAG), freeBags> bags(PKCS12_unpack_p7data(p7));
      if (bags) {
        if (Error e = checkBagIterations(bags.get(), budget)) return e;
      }
    }
  }
  return {};
}

// Appends every safe's certificates and key to `out` as PEM text. On an
// error `out` may hold part of them: the caller wipes it.
Error appendSafes(std::string& out, STACK_OF(PKCS7) * safes, const std::string& password, Budget& budget) {
  const int plen = static_cast<int>(password.size());
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    Owned<STACK_OF(PKCS12_SAFEBAG), freeBags> bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        break;
      case NID_pkcs7_encrypted:
        bags.reset(PKCS12_unpack_p7encdata(p7, password.data(), plen));
        break;
      default:
        return Error::Plain("PKCS12Error", "pkcs12: unsupported content type");
    }
    if (!bags) return sslError("cannot decrypt safe contents");
    // Keys found only inside an encrypted safe are checked here, still
    // before their own derivation (the plain safes' keys are counted before).
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
      // Counting plain safes again would charge their keys twice: two such keys of 900,000
      // iterations each would come to 3,600,000 and be refused.
      if (Error e = checkBagIterations(bags.get(), budget)) return e;
    }
    if (Error e = appendBags(out, bags.get(), password)) return e;
  }
  return {};
}

}  // namespace

Result<std::string> DecodePKCS12(std::string_view der, const std::string& password) {
  loadProviders();
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) return std::unexpected(sslError("cannot parse data"));
  Budget budget;
  // These checks come before PKCS12_verify_mac because verifying the MAC already runs a derivation
  // with the count the file gives.
  if (Error e = checkMac(p12.get(), budget)) return std::unexpected(e);
  Owned<STACK_OF(PKCS7), freeAuthSafes> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return std::unexpected(sslError("cannot read authenticated safe"));
  if (Error e = checkSafes(safes.get(), budget)) return std::unexpected(e);
  // A file without a MAC goes straight on to its safes, where a wrong password shows only as a
  // failed decryption.
  if (PKCS12_mac_present(p12.get()) &&
      !PKCS12_verify_mac(p12.get(), password.data(), static_cast<int>(password.size()))) {
    return std::unexpected(sslError("MAC verification failed (wrong password or damaged data)"));
  }
  std::string out;
  if (Error e = appendSafes(out, safes.get(), password, budget)) {
    Wipe(out);  // the key's text, in part
    return std::unexpected(e);
  }
  return out;
}

Result<std::shared_ptr<const Identity>> ClientIdentity(std::string_view pemText) {
  loadProviders();
  ERR_clear_error();
  // The BIO reads `pemText` in place without a copy, so the text must stay alive and unchanged
  // until the loop is done.
  BioPtr bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
  std::vector<X509Ptr> chain;
  PKeyPtr key;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends the loop at the end of the text and at a block that cannot be read alike. Reaching the
    // end leaves a "no start line" error in the queue, which is cleared after the loop.
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) break;
    std::string type = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The d2i functions advance the pointer they are given, so `q` moves while `data` keeps the
    // address to wipe and free.
    const unsigned char* q = data;
    if (type == "CERTIFICATE") {
      X509Ptr cert(d2i_X509(nullptr, &q, len));
      // A certificate that does not parse is skipped, while a private key that does not parse ends
      // the call. Once a key is held, later key blocks are ignored.
      if (cert) chain.push_back(std::move(cert));
    } else if (!key && type.ends_with("PRIVATE KEY")) {
      // PKCS#8, PKCS#1 and SEC 1 are told apart by their structure.
      key.reset(d2i_AutoPrivateKey(nullptr, &q, len));
      if (!key) {
        OPENSSL_clear_free(data, static_cast<std::size_t>(len));
        return std::unexpected(sslError("tls: failed to parse private key"));
      }
    }
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  ERR_clear_error();
  if (chain.empty()) {
    return std::unexpected(Error::Plain("TLSError", "tls: failed to find any PEM data in certificate input"));
  }
  if (!key) {
    return std::unexpected(Error::Plain("TLSError", "tls: failed to find any PEM data in key input"));
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error::Plain("TLSError", "tls: private key does not match public key"));
  }
  auto id = std::make_shared<Identity>();
  // Each release() hands its object to the Identity, whose destructor frees it; without it the
  // object would be freed twice.
  id->cert = chain.front().release();
  id->chain = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(id->chain, chain[i].release());
  id->key = key.release();
  return std::shared_ptr<const Identity>(std::move(id));
}

namespace {

std::string oneLine(const X509_NAME* name) {
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string out = text ? text : "";
  OPENSSL_free(text);
  return out;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

CertificateFacts Describe(const Identity& id) {
  CertificateFacts f;
  if (!id.cert) return f;
  f.subject = oneLine(X509_get_subject_name(id.cert));
  f.issuer = oneLine(X509_get_issuer_name(id.cert));
  std::tm tm{};
  // The fields are in UTC, so the seconds are worked out by hand; mktime would apply the local
  // time zone. `notAfter` stays 0 when the time cannot be read.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(id.cert), &tm) == 1) {
    f.notAfter =
        daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  }
  f.keyMatches = id.key && X509_check_private_key(id.cert, id.key) == 1;
  ERR_clear_error();
  return f;
}

// The reverse of daysFromCivil, with the time of day dropped. For 1799539200, z is 20828 + 719468
// = 740296, era 5, doe 9811, yoe 26, doy 315 and mp 10, giving 2027-01-10. Division truncates
// toward zero, so negative times are shifted first: -1 falls on 1969-12-31, not 1970-01-01.
std::string UtcDate(std::int64_t t) {
  std::int64_t z = (t >= 0 ? t : t - 86399) / 86400 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of the first leap cycle, doe
  // 1460, this gives 1459 / 365 = 3; a plain division would already give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// The three free functions accept null, so an Identity that was only partly filled can be
// destroyed too.
Identity::~Identity() {
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

bool IsPKCS12(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) {
    ERR_clear_error();
    return false;
  }
  // d2i_PKCS12 leaves `p` just past the structure, so bytes left over after it make the answer
  // false. The MAC is not looked at.
  return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

}  // namespace kelvora::crypto
