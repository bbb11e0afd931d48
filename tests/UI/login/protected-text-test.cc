// ProtectedText: what the saved password looks like at rest, and what does not open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "UI/login/protected-text.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

TEST(ProtectedTextTest, SealsAndOpensWithItsOwnKeyOnly) {
  TempFolder folder;
  const std::string key_file = folder.path() + "/login.key";
  const ProtectedText text(key_file);
  const std::string clear = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
  const std::string sealed = text.Protect(clear);
  ASSERT_EQ(sealed.rfind("xo1:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find(clear), std::string::npos);
  // A fresh nonce each time: equal secrets do not give equal texts.
  EXPECT_NE(text.Protect(clear), sealed);

  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  std::string opened;
  ASSERT_TRUE(text.Unprotect(sealed, &opened));
  EXPECT_EQ(opened, clear);
  EXPECT_TRUE(ProtectedText(key_file).Unprotect(sealed, &opened));  // the key is kept

  // Empty stays empty both ways.
  EXPECT_EQ(text.Protect(""), "");
  EXPECT_TRUE(text.Unprotect("", &opened));
  EXPECT_EQ(opened, "");

  std::string flipped = sealed;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string refused[] = {
      clear,                                    // never sealed
      flipped,                                  // changed
      sealed.substr(0, sealed.size() - 6),      // cut
      "xo1:",                                   // nothing inside
      "xo1:!!!notbase64!!!",                    // not base64
      "xo2:" + sealed.substr(4),                // unknown form
      "xo1:" + std::string(5000, 'A'),          // far too long to be ours
  };
  for (const std::string& stored : refused) {
    SCOPED_TRACE(stored.substr(0, 40));
    opened = "left over";
    EXPECT_FALSE(text.Unprotect(stored, &opened));
    EXPECT_EQ(opened, "");
  }

  // Another user's key (another folder) opens nothing of this one.
  TempFolder other;
  EXPECT_FALSE(ProtectedText(other.path() + "/login.key").Unprotect(sealed, &opened));
}

TEST(ProtectedTextTest, AMissingOrBrokenKeyIsReplacedOnlyWhenSealing) {
  TempFolder folder;
  const std::string key_file = folder.path() + "/login.key";
  const ProtectedText text(key_file);
  const std::string sealed = text.Protect("hash");
  ASSERT_FALSE(sealed.empty());

  // Opening never makes a key.
  ::unlink(key_file.c_str());
  std::string opened;
  EXPECT_FALSE(text.Unprotect(sealed, &opened));
  struct stat info {};
  EXPECT_NE(::stat(key_file.c_str(), &info), 0);

  // A key file of the wrong size is no key: sealing makes a new one, and old texts stay closed.
  std::ofstream(key_file) << "short";
  EXPECT_FALSE(text.Unprotect(sealed, &opened));
  const std::string resealed = text.Protect("hash");
  ASSERT_FALSE(resealed.empty());
  EXPECT_TRUE(text.Unprotect(resealed, &opened));
  EXPECT_EQ(opened, "hash");
  EXPECT_FALSE(text.Unprotect(sealed, &opened));

  // A missing folder is made (private); where none can be, nothing is sealed (and so nothing is
  // stored in the clear).
  EXPECT_FALSE(ProtectedText(folder.path() + "/new/login.key").Protect("hash").empty());
  EXPECT_EQ(::stat((folder.path() + "/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ofstream(folder.path() + "/plain-file") << "x";
  EXPECT_EQ(ProtectedText(folder.path() + "/plain-file/login.key").Protect("hash"), "");
  EXPECT_EQ(ProtectedText("").Protect("hash"), "");
}

}  // namespace
