/*
 * Exercises the engine's global configuration store through SetConfig text and its typed getters.
 * Each text is split at its first '=' into key and value, with no trimming and case-sensitive
 * keys, and a later text for a key replaces the earlier value. The bool, int and string getters
 * each parse the stored value by their own rules and return the caller's default only for keys
 * never set. Two settings have setters that can win over their key, and four defaults are seeded
 * and logged when the library loads, which is checked in a child process.
 */
#include "comp/core/engine_config.h"

#include <gtest/gtest.h>

#include <string>

#include "comp/core/core_test_util.h"

namespace {

// The store is one shared instance, so each test sees whatever earlier SetConfig calls left in it.
AVE::CEngineConfig* Config() { return AVE::CEngineConfig::Instance(); }

TEST(EngineConfigTest, SplitsAtTheFirstEqualsSign) {
  const struct {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"a=b=c", "a", "b=c"},
      {"empty_value=", "empty_value", ""},
      {"=starts", "", "starts"},
      {"flag", "flag", "flag"},
      {" audio_profile=low", " audio_profile", "low"},  // not trimmed
      {"Audio_Profile=mid", "Audio_Profile", "mid"},    // case-sensitive
  };
  // The default "absent" is stored by no case, so seeing it would reveal a failed split; for
  // example "a=b=c" splits only at its first '=', giving key "a" and value "b=c", and "flag" with
  // no '=' becomes both key and value.
  for (const auto& c : cases) {
    AVE::SetConfig(c.text);
    EXPECT_EQ(Config()->GetString(c.key, "absent"), c.value) << c.text;
  }
  // The leading space made " audio_profile" a different key, so the plain key is still unset and
  // yields the default.
  EXPECT_EQ(Config()->GetString("audio_profile", "high"), "high");
  AVE::SetConfig("a=second");
  EXPECT_EQ(Config()->GetString("a", ""), "second");
  AVE::SetConfig(nullptr);
}

TEST(EngineConfigTest, GettersReadValuesByTheirRules) {
  const struct {
    const char* text;
    const char* key;
    bool as_bool;
    int as_int;
  } cases[] = {
      {"k_false=false", "k_false", false, 0},
      {"k_zero=0", "k_zero", true, 0},
      {"k_cap=False", "k_cap", true, 0},
      {"k_empty=", "k_empty", true, 0},
      {"k_num=  -42x", "k_num", true, -42},
      {"k_mixed=7a", "k_mixed", true, 7},
      {"k_huge=99999999999", "k_huge", true, 2147483647},
      {"flag", "flag", true, 0},
  };
  // The bool default is the opposite of the expected result, so a match proves the value was
  // parsed: only the exact lowercase "false" reads false, even an empty value reads true. GetInt
  // skips leading spaces, reads a signed number up to the first non-digit and clamps overflow, so
  // "99999999999" gives 2147483647; a value with no number gives 0, not the default 99.
  for (const auto& c : cases) {
    AVE::SetConfig(c.text);
    EXPECT_EQ(Config()->GetBool(c.key, !c.as_bool), c.as_bool) << c.text;
    EXPECT_EQ(Config()->GetInt(c.key, 99), c.as_int) << c.text;
  }
  EXPECT_TRUE(Config()->GetBool("never_set", true));
  EXPECT_FALSE(Config()->GetBool("never_set", false));
  EXPECT_EQ(Config()->GetInt("never_set", 5000), 5000);
  // A null string default still comes back as an empty string.
  EXPECT_EQ(Config()->GetString("never_set", nullptr), "");
}

TEST(EngineConfigTest, LogsEachTextWithTwoBlanks) {
  vexo::test::EngineLogCapture capture;
  AVE::SetConfig("max_channels=9");
  // Exactly one line per text, with two spaces between "SetConfig" and the text.
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, "[INFO] engine -- SetConfig  max_channels=9\n");
}

TEST(EngineConfigTest, AudioDeviceModeOverrideWinsOverTheKey) {
  // 3 is one of the values seeded when the library loads.
  EXPECT_EQ(Config()->GetInt("audio_device_mode", 0), 3);  // seeded at load
  EXPECT_EQ(Config()->GetAudioDeviceMode(), 3);
  // The mode is read by the integer rules, so "7b" gives 7.
  AVE::SetConfig("audio_device_mode=7b");
  EXPECT_EQ(Config()->GetAudioDeviceMode(), 7);
  Config()->SetAudioDeviceModeOverride(5);
  AVE::SetConfig("audio_device_mode=2");
  EXPECT_EQ(Config()->GetAudioDeviceMode(), 5);
  // With the override back at 0 the key decides again.
  Config()->SetAudioDeviceModeOverride(0);
  EXPECT_EQ(Config()->GetAudioDeviceMode(), 2);
}

TEST(EngineConfigTest, UltraLowLatencyOverrideWinsOverTheKey) {
  EXPECT_FALSE(Config()->IsUltraLowLatency());
  // Read by the bool rules: "0" is true and only "false" is false.
  AVE::SetConfig("ultra_low_latency=0");
  EXPECT_TRUE(Config()->IsUltraLowLatency());
  AVE::SetConfig("ultra_low_latency=false");
  EXPECT_FALSE(Config()->IsUltraLowLatency());
  // The return follows the argument here, true for 3 and false for 0, and after 0 the mode reads
  // off even though the key says "true".
  EXPECT_TRUE(Config()->SetUltraLowLatency(3));
  EXPECT_TRUE(Config()->IsUltraLowLatency());
  AVE::SetConfig("ultra_low_latency=true");
  EXPECT_FALSE(Config()->SetUltraLowLatency(0));
  EXPECT_FALSE(Config()->IsUltraLowLatency());
}

// Runs in the child process of the test below: by then the store was seeded
// at load, before any SetConfig of the test.
TEST(EngineConfigTest, ChildReadsTheLoadTimeDefaults) {
  // Skipped in the normal run; the parent test below starts it in its own process.
  if (!vexo::test::InChildProcess()) GTEST_SKIP() << "runs in a child process";
  if (Config()->GetString("video_encoder_rc", "") != "ABR" ||
      Config()->GetString("video_encoder_crf", "") != "23" ||
      Config()->GetString("audio_device_mode", "") != "3" ||
      Config()->GetString("lower_audio_cap_sample_rate", "") != "0") {
    // A nonzero exit code makes the parent's exit-code check fail.
    std::_Exit(3);
  }
}

TEST(EngineConfigTest, FourDefaultsAreSeededAndLoggedAtLoad) {
  int exit_code = -1;
  // The child's standard error carries the load-time log lines, which must appear together and in
  // this order.
  const std::string err = vexo::test::RunChildForDebugOutput(
      "EngineConfigTest.ChildReadsTheLoadTimeDefaults", &exit_code);
  ASSERT_EQ(exit_code, 0) << err;
  EXPECT_NE(err.find("[INFO] engine -- SetConfig  video_encoder_rc=ABR\n"
                     "[INFO] engine -- SetConfig  video_encoder_crf=23\n"
                     "[INFO] engine -- SetConfig  audio_device_mode=3\n"
                     "[INFO] engine -- SetConfig  lower_audio_cap_sample_rate=0\n"),
            std::string::npos)
      << err;
}

}  // namespace
