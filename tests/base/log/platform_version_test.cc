#include "base/log/platform_version.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformVersionTest, ReleaseTexts) {
  struct Case {
    const char* release;
    const char* text;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", "6_1_0_0_18-amd64"},
      {"5.15.0", "5_15_0_0"},
      {"4.19", "4_19_0_0"},
      {"6.5.0.1-rt", "6_5_0_0_1-rt"},
      {"6.8.0+deb13", "6_8_0_0_+deb13"},
      {"abc", "0_0_0_0_abc"},
      {"", "0_0_0_0"},
  };
  for (const Case& c : cases) EXPECT_EQ(OSVersionTextFromRelease(c.release), c.text) << c.release;
}

TEST(PlatformVersionTest, HostTexts) {
  EXPECT_EQ(GetDeviceBrand(), "linux");
  EXPECT_EQ(GetDeviceModel(), "");
  const std::string os = GetOSVersionText();
  EXPECT_FALSE(os.empty());
  EXPECT_EQ(os.back() == '_', false);
  EXPECT_EQ(GetPlatformVersionString(), "linux:" + os + ":");
}

}  // namespace
