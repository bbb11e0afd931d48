// Loads the built service module from the program folder, as the program does.
#include <gtest/gtest.h>

#include "platform/kx/kx.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

class PortalModule : public BridgeFixture {
 protected:
  std::string AppFolder() const {
    const char* dir = getenv("XO_APP_DIR");
    return dir != nullptr ? dir : "";
  }
  bool Load() {
    const char* names[] = {kxportal::kPortalModuleName};
    return kx::LoadModulesFrom(AppFolder(), names, 1, true);
  }
};

TEST_F(PortalModule, LoadsFromTheProgramFolderAndAnswersItsTarget) {
  ASSERT_TRUE(Load());
  int dummy_window = 0;
  const kx::Value result =
      CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdFrameSetup, kx::Value(&dummy_window));
  EXPECT_TRUE(result.toBool());
  // A command the module does not know is answered with nothing.
  bool replied = false;
  EXPECT_TRUE(CD->call(kxportal::kPortalTarget, 9999, kx::Value(),
                       [&](const kx::Value&) { replied = true; })
                  .isNull());
  EXPECT_FALSE(replied);
}

TEST_F(PortalModule, StopsWithTheBridgeAndLoadsAgain) {
  ASSERT_TRUE(Load());
  Restart();
  // Released with the bridge: its target is gone until it is loaded again.
  EXPECT_TRUE(CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdFrameSetup, kx::Value())
                  .isNull());
  ASSERT_TRUE(Load());
  EXPECT_TRUE(
      CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdFrameSetup, kx::Value()).toBool());
}

TEST_F(PortalModule, IsNotFoundOutsideTheGivenFolder) {
  const char* names[] = {kxportal::kPortalModuleName};
  EXPECT_FALSE(kx::LoadModulesFrom(folder_.path(), names, 1, true));
  EXPECT_TRUE(CD->call(kxportal::kPortalTarget, kxportal::kPortalCmdFrameSetup, kx::Value())
                  .isNull());
}

}  // namespace
