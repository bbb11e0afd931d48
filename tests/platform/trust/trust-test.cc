// The installer trust check: real Ed25519 signatures made with a key of the test, the key given
// directly and through the settings, and every way a file fails to be trusted.
#include "platform/trust/trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/kx/interface.h"
#include "tests/platform/kx/bridge-fixture.h"
#include "tests/platform/trust/test-signer.h"

namespace {

// Truncates any existing file, which is how the tests change a file after it was signed.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class TrustTest : public BridgeFixture {
 protected:
  // Each test gets a new key pair and file_ signed into file_ + ".sig" before it runs.
  void SetUp() override {
    BridgeFixture::SetUp();
    ASSERT_TRUE(signer_.ok());
    file_ = folder_.path() + "/Tool_.exe";
    WriteFile(file_, "#!/bin/sh\necho installed\n");
    ASSERT_TRUE(signer_.SignFile(file_));
  }
  TestSigner signer_;
  std::string file_;
};

TEST_F(TrustTest, VerdictsForKeysSignaturesAndFiles) {
  TestSigner other;
  ASSERT_TRUE(other.ok());
  const std::string good_key = signer_.PublicKeyBase64();
  // 32 raw bytes give 11 base64 groups of 4 characters each, so 44 characters ending in one '='.
  ASSERT_EQ(good_key.size(), 44u);
  const std::string sig = file_ + ".sig";

  const std::string tampered = folder_.path() + "/tampered";
  WriteFile(tampered, "#!/bin/sh\necho INSTALLED\n");
  const std::string short_sig = folder_.path() + "/short.sig";
  // 63 bytes is one short of a 64-byte Ed25519 signature. The test expects kNoSignature for it,
  // not kBadSignature.
  WriteFile(short_sig, ReadFile(sig).substr(0, 63));
  const std::string other_sig = folder_.path() + "/other.sig";
  ASSERT_TRUE(other.SignFile(file_, other_sig));
  const std::string empty = folder_.path() + "/empty";
  WriteFile(empty, "");
  // An empty file still gets a real signature, written to empty + ".sig".
  ASSERT_TRUE(signer_.SignFile(empty));

  struct Case {
    const char* what;
    std::string file;
    std::string signature;
    std::string key;
    trust::Verdict verdict;
  };
  // Key faults give kNoKey (empty or blank) or kBadKey (not decodable to a 32-byte key). Signature
  // faults give kNoSignature (missing, short or a folder) or kBadSignature (wrong key or changed
  // content). A file that cannot be read gives kUnreadableFile. Swapping the final '=' of the key
  // for 'A' leaves 44 characters without padding, which decode to 33 bytes.
  const Case cases[] = {
      {"signed file", file_, sig, good_key, trust::Verdict::kTrusted},
      {"PEM key", file_, sig, signer_.PublicKeyPem(), trust::Verdict::kTrusted},
      {"key with spaces around", file_, sig, "  " + good_key + "\n", trust::Verdict::kTrusted},
      {"empty file signed", empty, empty + ".sig", good_key, trust::Verdict::kTrusted},
      {"changed file", tampered, sig, good_key, trust::Verdict::kBadSignature},
      {"another key's signature", file_, other_sig, good_key, trust::Verdict::kBadSignature},
      {"another key", file_, sig, other.PublicKeyBase64(), trust::Verdict::kBadSignature},
      {"no key", file_, sig, "", trust::Verdict::kNoKey},
      {"blank key", file_, sig, " \n", trust::Verdict::kNoKey},
      {"key not base64 of 32 bytes", file_, sig, "c2hvcnQ=", trust::Verdict::kBadKey},
      {"key of 33 bytes", file_, sig, good_key.substr(0, 43) + "A", trust::Verdict::kBadKey},
      {"PEM that is no key", file_, sig, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       trust::Verdict::kBadKey},
      {"missing signature", file_, folder_.path() + "/none.sig", good_key,
       trust::Verdict::kNoSignature},
      {"short signature", file_, short_sig, good_key, trust::Verdict::kNoSignature},
      {"signature is a folder", file_, folder_.path(), good_key, trust::Verdict::kNoSignature},
      {"missing file", folder_.path() + "/none", sig, good_key, trust::Verdict::kUnreadableFile},
      {"file is a folder", folder_.path(), sig, good_key, trust::Verdict::kUnreadableFile},
  };
  for (const Case& c : cases) {
    // The failure message names the verdict actually returned.
    EXPECT_EQ(trust::VerifyDetachedSignature(c.file, c.signature, c.key), c.verdict)
        << c.what << ": " << trust::VerdictName(trust::VerifyDetachedSignature(c.file, c.signature, c.key));
  }
}

TEST_F(TrustTest, TheKeyComesFromTheSettings) {
  // Nothing is trusted until a key is pinned.
  EXPECT_EQ(trust::VerifyFileTrust(file_), trust::Verdict::kNoKey);
  // Once the key is stored under kTrustKeySetting, VerifyFileTrust finds the key without it being
  // passed in.
  CD->config->set(trust::kTrustKeySetting, signer_.PublicKeyBase64());
  EXPECT_EQ(trust::VerifyFileTrust(file_), trust::Verdict::kTrusted);
  // The old .sig stays in place, so it no longer matches the rewritten content.
  WriteFile(file_, "#!/bin/sh\nrm -rf \"$HOME\"\n");
  EXPECT_EQ(trust::VerifyFileTrust(file_), trust::Verdict::kBadSignature);
  std::remove((file_ + ".sig").c_str());
  // With the .sig removed, the verdict becomes kNoSignature even though the key is still set.
  EXPECT_EQ(trust::VerifyFileTrust(file_), trust::Verdict::kNoSignature);
}

TEST(TrustWithoutBridge, NothingIsTrusted) {
  ASSERT_EQ(CD, nullptr);
  // Without the fixture, the verdict for any file is kNoKey, the same as before a key is set.
  EXPECT_EQ(trust::VerifyFileTrust("/bin/sh"), trust::Verdict::kNoKey);
}

}  // namespace
