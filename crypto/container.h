// The certificate container cipher.
//
// A container is the 16-byte initial counter block followed by the PKCS#12
// bytes encrypted with AES-256 in counter mode (128-bit big-endian counter).
// The key is derived from the clinic ID and the deployment's pass phrase:
// SHA-384(decimal ID || pass phrase) gives the key (bytes 0-31) and a
// derived IV (bytes 32-47). Encrypt writes a random counter block into each
// container's header (the derived IV only if the system has no randomness);
// Decrypt takes whatever the header holds, so older containers, which hold
// the derived IV, still open. There is no authentication: a wrong
// key yields wrong bytes, which the PKCS#12 reader then rejects.
//
// REQUIRES: Init before Encrypt/Decrypt. The key is process-wide without a
// lock; Init runs only while no worker exists (configuration load, set-up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/wipe.h"

namespace kelvora::crypto {

inline constexpr std::size_t kIVSize = 16;

void Init(std::int64_t clinicID);
// Derives with an explicit pass phrase; Init uses the deployment's.
void InitWithPassPhrase(std::int64_t clinicID, std::string_view passPhrase);
// The clinic ID the current key was derived from (what a container that
// does not open was tried with).
std::int64_t KeyClinicID();

// IV followed by the ciphertext; always input size + 16 bytes.
std::string Encrypt(std::string_view plain);
// Decrypts in place: `data` becomes the plain bytes (16 fewer). Fails, leaving
// `data` unchanged, when it is shorter than 16 bytes.
Error Decrypt(std::string& data);

// The enc/dec conversion: output path rule and output bytes for one input.
enum class Direction { Encrypt, Decrypt };
enum class DeleteInput { No, Yes };
// Output path: the input's folder joined with its base name without
// extension and ".dat" (Encrypt) or ".p12" (Decrypt).
std::string ConvertedPath(std::string_view input, Direction dir);
// Converts `data` (the input file's bytes), writes the result (owner only,
// never half written) and removes the input when asked (a failed removal is
// ignored). Decrypted bytes that are no PKCS#12 structure (the wrong clinic
// ID) write and remove nothing. Returns the decryption or write error.
// `outputPath` replaces the output path rule when given.
Error Convert(Direction dir, const std::string& inputPath, std::string data, DeleteInput del,
              const std::string& outputPath = "");

// 32 hexadecimal digits (128 bits) from the system's cryptographic
// generator: a key nobody can guess.
std::string RandomKey();

}  // namespace kelvora::crypto
