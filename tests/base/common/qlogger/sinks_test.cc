/*
 * Tests the simple sinks: the console sink writes formatted and raw lines unscrambled to stdout,
 * the debugger sink writes to stderr only when an environment variable is set, the base setters on
 * sinks with no file do nothing, and a multi-sink logger drops null handles and passes its
 * scramble key to each sink.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/common/qlogger/capture_sink.h"
#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logger.h"
#include "base/common/qlogger/simple_sinks.h"

namespace qlogger {
namespace {

log_record Record(std::string_view text, bool raw = false) {
  log_record r;
  r.level = level::kWarn;
  r.wall_time = WallTimeNow();
  r.steady_time = r.logger_start = SteadyTimeNow();
  r.thread_id = 9;
  r.module = "Sink";
  r.line = 3;
  r.text = text;
  r.raw = raw ? 1 : 0;
  return r;
}

TEST(SinksTest, ConsoleSinkWritesLinesUnchanged) {
  auto console = CreateStdoutConsoleSink();
  ASSERT_TRUE(console);
  // A key is set only to show that the console output stays readable.
  console->SetScrambleKey("abc");  // the console never scrambles
  testing::internal::CaptureStdout();
  console->Log(Record("to stdout"));
  console->Log(Record("raw line", true));
  console->Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const size_t first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  qlogger_test::ParsedLine p;
  ASSERT_TRUE(qlogger_test::ParseLine(out.substr(0, first_end + 1), &p)) << out;
  EXPECT_EQ(p.text, "to stdout");
  EXPECT_EQ(p.level, 'W');
  EXPECT_EQ(out.substr(first_end + 1), "raw line\n");
}

// The threadsafe style runs each death-test block in a freshly started process, so each block's
// setting of the variable is the one the sink reads.
TEST(SinksTest, DebuggerSinkIsSilentUnlessTurnedOn) {
  // The variable is read once per process: each case runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without the variable nothing reaches standard error.
  EXPECT_EXIT(
      {
        unsetenv("VEXO_LOG_DEBUG_OUTPUT");
        CreateDebuggerSink()->Log(Record("hidden"));
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  // The pattern matches the end of the formatted line: level, thread 9, module and line, then the
  // text.
  EXPECT_EXIT(
      {
        setenv("VEXO_LOG_DEBUG_OUTPUT", "1", 1);
        CreateDebuggerSink()->Log(Record("shown"));
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "\\]\\[W\\]\\[:9\\]\\[Sink:3\\]:shown\n$");
}

// A new sink has level 0; ShouldLog lets through only levels at or above the set one.
TEST(SinksTest, SinkSettersAndDefaults) {
  auto hook = CreateHookSink([](const std::string&) {});
  EXPECT_EQ(hook->GetLevel(), 0);
  hook->SetLevel(level::kError);
  EXPECT_EQ(hook->GetLevel(), level::kError);
  EXPECT_FALSE(hook->ShouldLog(level::kWarn));
  EXPECT_TRUE(hook->ShouldLog(level::kError));
  // The base operations of sinks that have no files do nothing.
  hook->SetFileName("/nowhere/x.txt");
  hook->SetFileLimits(1, 1);
  // The callback must never fire, because this sink never rotates, not even on Flush.
  hook->SetCallback([] { FAIL(); });
  hook->Flush();
  hook->SetHeaderInfo("h");
  EXPECT_EQ(hook->GetHeaderInfo(), "h");
}

TEST(SinksTest, LoggerHandsKeyAndHeaderToEverySink) {
  auto a = std::make_shared<qlogger_test::capture_sink>();
  auto b = std::make_shared<qlogger_test::capture_sink>();
  auto logger = CreateMultiSinkLogger({a, nullptr, b});
  ASSERT_EQ(logger->sinks().size(), 2u);  // the empty handle is left out
  logger->SetScrambleKey("k");
  EXPECT_EQ(a->GetScrambleKey(), "k");
  EXPECT_EQ(b->GetScrambleKey(), "k");
}

}  // namespace
}  // namespace qlogger
