// The process-wide hardware ability: one instance until Release, and the
// hardware codec switch written to the engine configuration store.
#include "comp/audio/hardware_ability.h"

#include <gtest/gtest.h>

#include <string>

#include "comp/core/engine_config.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

class HardwareAbilityTest : public testing::Test {
 protected:
  static void Quiet(int, const char*) {}
  void SetUp() override { SetLogCallback(&Quiet); }
  void TearDown() override {
    CHardwareAbilityImpl::Release();
    SetLogCallback(nullptr);
  }
};

TEST_F(HardwareAbilityTest, InstanceIsOneObjectUntilReleased) {
  CHardwareAbilityImpl* first = CHardwareAbilityImpl::Instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CHardwareAbilityImpl::Instance(), first);
  // Release deletes it (the leak check of the sanitizer build would report
  // an instance that stayed); a later Instance makes a working new one, and
  // a second Release with none left does nothing.
  CHardwareAbilityImpl::Release();
  CHardwareAbilityImpl::Release();
  CHardwareAbilityImpl* second = CHardwareAbilityImpl::Instance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CHardwareAbilityImpl::Instance(), second);
  CHardwareAbility* ability = second;
  EXPECT_FALSE(ability->HasHardwareEncoder());
  EXPECT_FALSE(ability->HasHardwareDecoder());
  EXPECT_TRUE(ability->HasSoftwareCodec());
}

TEST_F(HardwareAbilityTest, HardwareCodecSwitchWritesBothKeys) {
  CEngineConfig* config = CEngineConfig::Instance();
  for (bool enable : {true, false, true, false}) {
    SCOPED_TRACE(enable);
    CHardwareAbilityImpl::Instance()->EnableHardwareCodec(enable);
    const std::string expected = enable ? "true" : "false";
    EXPECT_EQ(config->GetString("video_hw_encoder", ""), expected);
    EXPECT_EQ(config->GetString("video_hw_decoder", ""), expected);
    // As the video side reads them.
    EXPECT_EQ(config->GetBool("video_hw_encoder", !enable), enable);
    EXPECT_EQ(config->GetBool("video_hw_decoder", !enable), enable);
  }
}

}  // namespace
}  // namespace AVE
