// The trust check of a downloaded program before it is run: a detached Ed25519 signature of the
// whole file, checked with OpenSSL against a public key pinned in the program's settings. Without
// a key, or without a signature that verifies, the file is not trusted.
//
// The signature is the 64 raw bytes of an Ed25519 signature over the file's bytes, kept beside
// the file as "<file>.sig". The key is the 32 raw bytes of an Ed25519 public key in base64, or a
// PEM "PUBLIC KEY" block, stored in the configuration store under kTrustKeySetting.
//
// Threads: any (OpenSSL 3 needs no set-up; the bridge's configuration store is thread-safe).
#pragma once

#include <cstdint>
#include <string>

namespace trust {

// The configuration key that holds the pinned public key.
inline constexpr char kTrustKeySetting[] = "installer_public_key";
// The suffix of a file's detached signature.
inline constexpr char kSignatureSuffix[] = ".sig";
// Files larger than this are not checked (and so not trusted).
inline constexpr int64_t kMaxSignedFileBytes = int64_t{2} << 30;

enum class Verdict {
  kTrusted,
  kNoKey,           // no key configured (or the bridge is not running)
  kBadKey,          // the key is not an Ed25519 public key
  kNoSignature,     // the signature file is missing or not 64 bytes
  kUnreadableFile,  // the file cannot be opened or mapped, or is too large
  kBadSignature,    // the signature does not match the file and key
};

// A short name for logs, e.g. "bad signature".
const char* VerdictName(Verdict verdict);

// Checks file_path against the signature in signature_path with public_key (base64 or PEM).
Verdict VerifyDetachedSignature(const std::string& file_path, const std::string& signature_path,
                                const std::string& public_key);

// Checks file_path against file_path + kSignatureSuffix with the key from the settings.
Verdict VerifyFileTrust(const std::string& file_path);

}  // namespace trust
