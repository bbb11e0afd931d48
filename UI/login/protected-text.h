// ProtectedText: the form in which a small secret (the login's password hash) rests in the
// configuration store. The store is a plain file; a copy of it, a backup or a shared settings
// folder must not hand out a value that logs in. The secret is sealed with AES-256-GCM under a
// random per-user key kept in its own file (mode 0600) in the configuration folder, and the
// stored text is "xo1:" followed by the base64 of nonce, cipher text and tag.
//
// Stateless apart from the key file's path; any thread, but callers serialise use of one key file
// (the login dialog uses it on the GUI thread only).
#pragma once

#include <string>

class ProtectedText final {
 public:
  explicit ProtectedText(std::string key_file);
  ProtectedText(const ProtectedText&) = delete;
  ProtectedText& operator=(const ProtectedText&) = delete;

  // The key file beside the bridge library's configuration store ("" while the bridge is down).
  static std::string DefaultKeyFile();

  // The sealed text of clear; the empty text stays empty. "" when no key could be read or made
  // (the caller then stores nothing rather than the clear text).
  std::string Protect(const std::string& clear) const;
  // The clear text of a sealed text of this key; "" stays "". False for anything else: another
  // key, a changed text, a text that was never sealed.
  bool Unprotect(const std::string& stored, std::string* clear) const;

 private:
  // The 32-byte key; made (random) when the file is missing or unusable and create is true.
  bool LoadKey(std::string* key, bool create) const;

  const std::string key_file_;
};
