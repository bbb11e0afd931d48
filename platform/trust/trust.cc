/*
 * Checks a file against a detached Ed25519 signature. The key is parsed from PEM or raw base64,
 * the 64-byte signature is read from its own file, and the target is mapped into memory and
 * verified in one pass. VerifyFileTrust takes the key from configuration and finds the signature
 * at the file's path plus kSignatureSuffix. Failures map to distinct Verdicts, tested in order:
 * key missing, key invalid, signature unreadable, file unreadable, signature wrong.
 */
#include "platform/trust/trust.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <vector>

#include "platform/kx/interface.h"

namespace trust {

namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// Deleters so that OpenSSL objects are released on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Closes the descriptor when it leaves scope.
class Fd final {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The unsigned char cast keeps isspace defined for bytes above 127.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return text.substr(begin, end - begin);
}

PkeyPtr ParsePublicKey(const std::string& text) {
  const std::string key = Trim(text);
  // PEM input may hold any key type, so the parsed key must also be Ed25519.
  if (key.rfind("-----BEGIN", 0) == 0) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!bio) return nullptr;
    PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return nullptr;
    return pkey;
  }
  // base64 of 32 bytes is 44 characters with one '=' of padding.
  if (key.size() != 44) return nullptr;
  // 48 bytes leave room for the 33 bytes decoded from 44 characters, padding included.
  unsigned char raw[48] = {};
  const int decoded = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()),
                                      static_cast<int>(key.size()));
  // EVP_DecodeBlock counts the padding as data: 44 characters give 33 bytes.
  if (decoded != static_cast<int>(kPublicKeyBytes) + 1 || key[43] != '=' || key[42] == '=') {
    return nullptr;
  }
  return PkeyPtr(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, kPublicKeyBytes));
}

bool ReadSignature(const std::string& path, unsigned char (&signature)[kSignatureBytes]) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  // The signature file must be a regular file of exactly 64 bytes; any other size fails before
  // reading.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kSignatureBytes)) {
    return false;
  }
  size_t got = 0;
  while (got < kSignatureBytes) {
    const ssize_t n = read(fd.get(), signature + got, kSignatureBytes - got);
    // A zero return means the file ended before 64 bytes; short reads just continue the loop.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kTrusted:
      return "trusted";
    case Verdict::kNoKey:
      return "no public key configured";
    case Verdict::kBadKey:
      return "the public key is not an Ed25519 key";
    case Verdict::kNoSignature:
      return "no signature";
    case Verdict::kUnreadableFile:
      return "file unreadable";
    case Verdict::kBadSignature:
      return "bad signature";
  }
  return "unknown";
}

Verdict VerifyDetachedSignature(const std::string& file_path, const std::string& signature_path,
                                const std::string& public_key) {
  // A blank key is reported apart from an invalid one.
  if (Trim(public_key).empty()) return Verdict::kNoKey;
  const PkeyPtr pkey = ParsePublicKey(public_key);
  if (!pkey) return Verdict::kBadKey;
  unsigned char signature[kSignatureBytes];
  if (!ReadSignature(signature_path, signature)) return Verdict::kNoSignature;

  Fd fd(open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Verdict::kUnreadableFile;
  struct stat st {};
  // The size bound is checked before mapping, so a file over kMaxSignedFileBytes is reported
  // unreadable.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      st.st_size > kMaxSignedFileBytes) {
    return Verdict::kUnreadableFile;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Ed25519 signs the whole message in one pass; a mapping spares a copy of a large installer.
  void* data = nullptr;
  // A file of zero bytes cannot be mapped, so it is verified with this byte's address and length
  // 0.
  static unsigned char empty = 0;
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return Verdict::kUnreadableFile;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature, kSignatureBytes,
                             size > 0 ? static_cast<const unsigned char*>(data) : &empty,
                             size) == 1;
  // The mapping is released whatever the verdict.
  if (size > 0) munmap(data, size);
  return ok ? Verdict::kTrusted : Verdict::kBadSignature;
}

Verdict VerifyFileTrust(const std::string& file_path) {
  kx::Interface* const cd = CD;
  if (cd == nullptr) return Verdict::kNoKey;
  bool found = false;
  const std::string key = cd->config->get(kTrustKeySetting, &found);
  // A missing setting counts as no key; a present but blank one also gives kNoKey through
  // VerifyDetachedSignature.
  if (!found) return Verdict::kNoKey;
  return VerifyDetachedSignature(file_path, file_path + kSignatureSuffix, key);
}

}  // namespace trust
