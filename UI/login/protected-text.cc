/*
 * Seals short texts with AES-256-GCM under a 32-byte key kept in "login.key" beside the
 * configuration file, and opens them again. Protect creates the key on first use; Unprotect only
 * reads it. A sealed value is "xo1:" plus the base64 of nonce, ciphertext and tag. When a seal
 * cannot be opened (no key, altered bytes, other purpose), Unprotect returns false.
 */
#include "UI/login/protected-text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <memory>

#include "platform/kx/interface.h"
#include "platform/kx/log.h"

namespace {

// Unprotect refuses any stored text that does not start with this prefix.
constexpr char kPrefix[] = "xo1:";
constexpr size_t kKeyBytes = 32;
// A fresh random nonce per Protect call, stored as the first bytes of the sealed value.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
// Binds a sealed text to its use: a sealed value of another purpose does not open here.
constexpr char kAssociatedData[] = "XoExtendScreen login password";
// A password hash is 64 bytes; anything far larger is not ours.
constexpr size_t kMaxSealedBytes = 4096;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

int Int(size_t n) { return static_cast<int>(n); }

bool ReadKeyFile(const std::string& path, std::string* key) {
  // O_NOFOLLOW makes the open fail when the key's own name is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // One byte more than a key, so an overlong file reads 33 bytes and fails the size check below
  // instead of passing as its first 32.
  char buffer[kKeyBytes + 1];
  size_t got = 0;
  while (got < sizeof(buffer)) {
    const ssize_t n = ::read(fd, buffer + got, sizeof(buffer) - got);
    // A read interrupted by a signal is retried; end of file or an error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyBytes) return false;
  key->assign(buffer, kKeyBytes);
  return true;
}

// The key's folder (the configuration folder, which the store itself makes only when it first
// writes), private to the user like the store's.
bool MakeKeyFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare name or a file at the root has no folder to make.
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = path.substr(0, slash);
  // Makes every prefix in turn; for "/home/u/.cfg" that is "/home", "/home/u", then the whole
  // folder once find returns npos. Parts that exist already are accepted.
  for (size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
    const std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  // EEXIST also passes for a plain file, so the folder is checked to be a directory.
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Written beside the final name and renamed, so a reader never sees half a key.
bool WriteKeyFile(const std::string& path, const std::string& key) {
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // The key is flushed to disk before the rename gives it its final name.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

ProtectedText::ProtectedText(std::string key_file) : key_file_(std::move(key_file)) {}

std::string ProtectedText::DefaultKeyFile() {
  // With CD null the key path is empty, so Protect returns empty and Unprotect returns false.
  if (CD == nullptr) return std::string();
  const std::string config = CD->config->filePath();
  const size_t slash = config.rfind('/');
  // A configuration path without a slash puts the key in the current folder.
  const std::string folder = slash == std::string::npos ? std::string(".") : config.substr(0, slash);
  return folder + "/login.key";
}

bool ProtectedText::LoadKey(std::string* key, bool create) const {
  if (key_file_.empty()) return false;
  // A key file of the wrong size does not load; with create set it is replaced by a fresh key, and
  // texts sealed under the old key no longer open.
  if (ReadKeyFile(key_file_, key)) return true;
  if (!create) return false;
  std::string fresh(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), Int(kKeyBytes)) != 1) {
    XO_LOGE("login: no random bytes for the settings key");
    return false;
  }
  if (!MakeKeyFolder(key_file_) || !WriteKeyFile(key_file_, fresh)) {
    XO_LOGE("login: cannot write the settings key %s", key_file_.c_str());
    return false;
  }
  *key = std::move(fresh);
  return true;
}

std::string ProtectedText::Protect(const std::string& clear) const {
  // Empty text is stored as empty, and so is any failure below.
  if (clear.empty()) return std::string();
  std::string key;
  if (!LoadKey(&key, true)) return std::string();
  // Ciphertext is as long as the clear text; a 64-byte hash gives 12 + 64 + 16 = 92 bytes, 124
  // base64 characters, 128 with the prefix.
  std::string sealed(static_cast<size_t>(kNonceBytes) + clear.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, kNonceBytes) != 1) return std::string();
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const std::string aad(kAssociatedData);
  // The nonce length must be set before key and nonce are given; the associated data goes in with
  // no output before the text.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), out) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), Int(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &length, Bytes(clear), Int(clear.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + clear.size()) == 1;
  if (!ok) return std::string();
  const QByteArray encoded =
      QByteArray::fromRawData(sealed.data(), Int(sealed.size())).toBase64();
  return kPrefix + encoded.toStdString();
}

bool ProtectedText::Unprotect(const std::string& stored, std::string* clear) const {
  clear->clear();
  // An empty stored value opens as empty text.
  if (stored.empty()) return true;
  const std::string prefix(kPrefix);
  // The size limit is applied before any base64 decoding.
  if (stored.size() > kMaxSealedBytes || stored.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const QByteArray sealed = QByteArray::fromBase64(
      QByteArray::fromStdString(stored.substr(prefix.size())), QByteArray::AbortOnBase64DecodingErrors);
  // 28 bytes is the smallest valid seal, an empty text.
  if (sealed.size() < kNonceBytes + kTagBytes) return false;
  std::string key;
  // Opening never creates a key; without one the value cannot be opened.
  if (!LoadKey(&key, false)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
  const int text_bytes = sealed.size() - kNonceBytes - kTagBytes;
  std::string plain(static_cast<size_t>(text_bytes), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag(sealed.constData() + kNonceBytes + text_bytes, kTagBytes);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const std::string aad(kAssociatedData);
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(aad), Int(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &length, in + kNonceBytes, text_bytes) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) == 1;
  if (!ok) return false;
  *clear = std::move(plain);
  return true;
}
