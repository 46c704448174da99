/*
 * Checks the engine log entry points through a capture of the log callback: LogPrint hands level 3
 * whatever tag its text carries, LogPrintLevel the given level and LogPrintAssert level 0, each
 * formatted and cut to 2047 characters. The QUIC bridge maps library levels to engine levels and
 * passes its text without formatting. With no callback set, lines reach standard error unchanged,
 * which is checked in a child process.
 */
#include "comp/core/engine_log.h"

#include <gtest/gtest.h>

#include <string>

#include "comp/core/core_test_util.h"

namespace {

using vexo::test::EngineLogCapture;

// 3000 characters in all, a 16-character prefix plus padding, so the 2047-character cut takes
// effect.
const std::string kLong = "[ERROR] long -- " + std::string(3000 - 16, 'x');

TEST(EngineLogTest, EntryPointsHandTheirLevelAndCutLongLines) {
  EngineLogCapture capture;
  AVE::LogPrint("%s", kLong.c_str());
  AVE::LogPrint("[ERROR] engine -- %s %d\n", "start failed", 7);
  AVE::LogPrintLevel(1, "[WARNING] conn -- retry\n");
  AVE::LogPrintAssert("[ASSERT_RT] [%s @:%d in:%s a:%s]\n", "cmd.cc", 12, "Encode", "n > 0");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  struct Case {
    int level;
    std::string text;
  } expected[] = {
      {3, kLong.substr(0, 2047)},  // "[ERROR]" in the text does not change the level
      {3, "[ERROR] engine -- start failed 7\n"},
      {1, "[WARNING] conn -- retry\n"},
      {0, "[ASSERT_RT] [cmd.cc @:12 in:Encode a:n > 0]\n"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].level) << i;
    EXPECT_EQ(lines[i].text, expected[i].text) << i;
  }
}

TEST(EngineLogTest, QuicBridgeMapsLibraryLevels) {
  EngineLogCapture capture;
  const struct {
    int quic;
    int engine;
  } cases[] = {{0, 2}, {1, 1}, {2, 0}, {3, 0}, {7, 3}, {-1, 3}};
  // Library levels 0, 1, 2 and 3 map to 2, 1, 0 and 0; both 7 and -1 map to 3.
  for (const auto& c : cases) {
    AVE::QuicLogBridge(c.quic, "quic line %s");  // the text is not a format
    const auto lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, c.engine) << "library level " << c.quic;
    EXPECT_EQ(lines.back().text, "quic line %s");
  }
}

// Runs in the child process of the test below: with no callback the lines
// go to the debugger output (standard error here), unchanged.
TEST(EngineLogTest, ChildWritesToDebugOutput) {
  if (!vexo::test::InChildProcess()) GTEST_SKIP() << "runs in a child process";
  {
    EngineLogCapture capture;
    AVE::LogPrint("[INFO] engine -- to the callback\n");
  }  // SetLogCallback(nullptr)
  // The capture's end removed the callback, so this line and the next ones go to standard error.
  AVE::LogPrint("[INFO] engine -- to the debugger %d\n", 1);
  AVE::LogPrintLevel(0, "%s", kLong.c_str());
  AVE::LogPrint("[INFO] engine -- end\n");
}

TEST(EngineLogTest, WithoutCallbackLinesReachDebugOutputUnchanged) {
  int exit_code = -1;
  const std::string err =
      vexo::test::RunChildForDebugOutput("EngineLogTest.ChildWritesToDebugOutput", &exit_code);
  ASSERT_EQ(exit_code, 0) << err;
  // The line sent while the callback was installed never reached standard error.
  EXPECT_EQ(err.find("to the callback"), std::string::npos);
  // The long line keeps its 2047-character cut and has no newline, so the next line follows it
  // directly.
  const std::string expected =
      "[INFO] engine -- to the debugger 1\n" + kLong.substr(0, 2047) + "[INFO] engine -- end\n";
  EXPECT_NE(err.find(expected), std::string::npos) << err.substr(0, 300);
}

}  // namespace
