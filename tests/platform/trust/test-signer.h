// An Ed25519 key pair made for one test, and detached signatures of files with it, so that the
// trust check is exercised against real signatures.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TestSigner final {
 public:
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  bool ok() const { return key_ != nullptr; }

  // The public key as base64 of its 32 raw bytes (the settings' form).
  std::string PublicKeyBase64() const {
    unsigned char raw[32];
    size_t length = sizeof(raw);
    if (EVP_PKEY_get_raw_public_key(key_, raw, &length) != 1) return std::string();
    unsigned char text[64] = {};
    const int n = EVP_EncodeBlock(text, raw, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
  }

  // The public key as a PEM block.
  std::string PublicKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }

  std::string Sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    size_t length = signature.size();
    const bool ok =
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? signature : std::string();
  }

  // Writes <path>.sig for the file at path; false when the file cannot be read.
  bool SignFile(const std::string& path, const std::string& signature_path = std::string()) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream body;
    body << in.rdbuf();
    std::ofstream out(signature_path.empty() ? path + ".sig" : signature_path, std::ios::binary);
    out << Sign(body.str());
    return static_cast<bool>(out);
  }

 private:
  EVP_PKEY* key_;
};
