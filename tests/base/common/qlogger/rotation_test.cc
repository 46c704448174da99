/*
 * Tests the rotating file sink and the hook sink: how numbered file names are built, appending on
 * restart, rotating on open, and rotating when a formatted line would pass the size limit. On
 * rotation the files shift up, the oldest is dropped once the file count is reached, and the fresh
 * file 1 gets a header line before the overflowing line. Rename retries run on a fake clock. The
 * tests also cover scrambled output, raw records, forwarding of file name and limits through a
 * logger, and error reporting when a file cannot be opened or is lost.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/common/qlogger/capture_sink.h"
#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logger.h"
#include "base/common/qlogger/qlogger_ex.h"
#include "base/common/qlogger/rotating_file_sink.h"
#include "base/common/qlogger/scramble.h"
#include "base/common/qlogger/simple_sinks.h"
#include "base/log_test_util.h"

namespace qlogger {
namespace {

namespace fs = std::filesystem;
using qlogger_test::ParsedLine;
using qlogger_test::ParseLine;

using log_test::ReadFile;
using log_test::SplitLines;

class RotationTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, named from the process id and the test name, so concurrent runs
  // and tests never share files; anything left from an earlier run is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qlogger_rot_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The base path sits in a "sub" folder that does not exist yet, so every sink created here must
  // make its folder itself.
  std::string Base() const { return (dir_ / "sub" / "vexoavlog.txt").string(); }
  fs::path File(int k) const { return dir_ / "sub" / ("vexoavlog" + std::to_string(k) + ".txt"); }

  // An info-level record with a fixed thread id, module and line, so formatted lines differ only
  // in their time stamps and text.
  static log_record Record(std::string_view text) {
    log_record r;
    r.level = level::kInfo;
    r.wall_time = WallTimeNow();
    r.steady_time = SteadyTimeNow();
    r.logger_start = r.steady_time;
    r.thread_id = 7;
    r.module = "Test";
    r.line = 1;
    r.text = text;
    return r;
  }

  fs::path dir_;
};

// The number goes before the last dot of the final path component; dots in folder names are
// ignored, and a dot at the very start or end of the name does not count as an extension, so the
// number is then appended.
TEST_F(RotationTest, FileNames) {
  struct Case {
    const char* base;
    uint64_t k;
    const char* expected;
  };
  const Case cases[] = {
      {"vexoavlog.txt", 1, "vexoavlog1.txt"},
      {"vexoverboselog.txt", 3, "vexoverboselog3.txt"},
      {"/a/b/vexoavlog.txt", 2, "/a/b/vexoavlog2.txt"},
      {"noext", 2, "noext2"},
      {".hidden", 1, ".hidden1"},
      {"trailingdot.", 1, "trailingdot.1"},
      {"/a.d/log", 1, "/a.d/log1"},
      {"/a/.log", 1, "/a/.log1"},
      {"a.b.txt", 1, "a.b1.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotating_file_sink::FileName(c.base, c.k), c.expected) << c.base;
  }
}

// The second sink opens the same file 1 and takes its existing size as its current size, so it
// appends instead of truncating, and nothing rotates.
TEST_F(RotationTest, FirstRunCreatesFolderAndRestartAppends) {
  {
    auto s = CreateRotatingFileSink(Base(), 1 << 20, 3, "", false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::exists(File(1)));
    EXPECT_EQ(s->CurrentSizeForTest(), 0u);
    s->Log(Record("one"));
  }
  const uint64_t size = fs::file_size(File(1));
  ASSERT_GT(size, 0u);
  {
    auto s = CreateRotatingFileSink(Base(), 1 << 20, 3, "", false);
    EXPECT_EQ(s->CurrentSizeForTest(), size);
    s->Log(Record("two"));
  }
  auto lines = SplitLines(ReadFile(File(1)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(":one\n"), std::string::npos);
  EXPECT_NE(lines[1].find(":two\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(File(2)));
}

// With rotate-on-open set, the existing file 1 becomes file 2 and file 1 starts empty.
TEST_F(RotationTest, RotateOnOpenStartsAFreshFile) {
  { CreateRotatingFileSink(Base(), 1 << 20, 3, "", false)->Log(Record("old")); }
  auto s = CreateRotatingFileSink(Base(), 1 << 20, 3, "", true);
  EXPECT_EQ(s->CurrentSizeForTest(), 0u);
  EXPECT_EQ(fs::file_size(File(1)), 0u);
  EXPECT_NE(ReadFile(File(2)).find(":old\n"), std::string::npos);
}

TEST_F(RotationTest, ShiftsFilesWritesHeaderThenTheOverflowingLineNeverAFourthFile) {
  constexpr uint64_t kMax = 1048576;
  auto s = CreateRotatingFileSink(Base(), kMax, 3, "", false);
  s->SetHeaderInfo("HEADER");
  int rotations = 0;
  s->SetCallback([&] { ++rotations; });
  const std::string text(200, 'x');
  uint64_t written = 0;
  int n = 0;
  // Fill file 1 right up to the limit.
  while (true) {
    const std::string t = std::to_string(n) + text;
    log_record r = Record(t);
    line_buffer probe;
    line_formatter().Format(r, probe);
    if (written + probe.size() > kMax) break;
    s->Log(r);
    written += probe.size();
    ++n;
  }
  EXPECT_EQ(rotations, 0);
  EXPECT_FALSE(fs::exists(File(2)));
  const std::string overflow = std::to_string(n) + text;
  // This line would push file 1 past the limit, so it triggers one rotation: file 1 becomes file 2
  // unchanged, and the new file 1 gets the header line and then this line.
  s->Log(Record(overflow));
  s->Flush();
  EXPECT_EQ(rotations, 1);
  ASSERT_TRUE(fs::exists(File(2)));
  EXPECT_EQ(fs::file_size(File(2)), written);
  auto first = SplitLines(ReadFile(File(1)));
  ASSERT_EQ(first.size(), 2u);
  ParsedLine header, line;
  ASSERT_TRUE(ParseLine(first[0], &header)) << first[0];
  EXPECT_EQ(header.text, "HEADER");
  EXPECT_EQ(header.level, 'I');
  EXPECT_EQ(header.source, ":");
  EXPECT_EQ(header.context, "");
  ASSERT_TRUE(ParseLine(first[1], &line));
  EXPECT_EQ(line.text, overflow);
  EXPECT_EQ(s->CurrentSizeForTest(), fs::file_size(File(1)));

  // Two more rotations: file 3 appears, never file 4; the oldest is dropped.
  const std::string big(kMax, 'y');
  s->Log(Record("A" + big));
  s->Log(Record("B" + big));
  s->Flush();
  EXPECT_EQ(rotations, 3);
  EXPECT_FALSE(fs::exists(File(4)));
  EXPECT_NE(ReadFile(File(1)).find(":B" + big), std::string::npos);
  EXPECT_NE(ReadFile(File(2)).find(":A" + big), std::string::npos);
  EXPECT_NE(ReadFile(File(3)).find(":" + overflow), std::string::npos);
}

// With a limit of 100 and two files, each 300-byte line starts a new file holding a header and
// that whole line, since a line is never split; file 3 never appears.
TEST_F(RotationTest, LineLargerThanTheLimitRotatesEveryTime) {
  auto s = CreateRotatingFileSink(Base(), 100, 2, "", false);
  const std::string big(300, 'z');
  for (int i = 0; i < 3; ++i) s->Log(Record(big));
  s->Flush();
  EXPECT_FALSE(fs::exists(File(3)));
  // An empty header-info text still gives a header line, with an empty message.
  auto lines = SplitLines(ReadFile(File(1)));
  ASSERT_EQ(lines.size(), 2u);
  ParsedLine header;
  ASSERT_TRUE(ParseLine(lines[0], &header));
  EXPECT_EQ(header.text, "");
  EXPECT_NE(lines[1].find(big), std::string::npos);
  EXPECT_EQ(SplitLines(ReadFile(File(2))).size(), 2u);
}

// The fake clock makes the rename retries measurable without real waiting.
TEST_F(RotationTest, RenameThatKeepsFailingStillStartsAFreshFile) {
  qlogger_test::ScopedLogClock clock;
  // File 3 is a folder with content: file 2 can never be renamed onto it.
  fs::create_directories(File(3));
  std::ofstream(File(3) / "keep") << "x";
  std::ofstream(File(2)) << "old second file\n";
  auto s = CreateRotatingFileSink(Base(), 100, 3, "", false);
  s->SetHeaderInfo("HEADER");
  const std::string big(150, 'q');
  const uint64_t before = clock.NowMs();
  s->Log(Record(big));
  s->Flush();
  // Once the retries give up, rotation still goes on: file 1 is reopened fresh with the header and
  // the line, and the sink's size matches the file.
  EXPECT_EQ(clock.NowMs() - before, 800u);  // eight tries for file 2, 100 ms apart
  EXPECT_TRUE(fs::is_directory(File(3)));
  auto lines = SplitLines(ReadFile(File(1)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(":HEADER\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(big), std::string::npos);
  EXPECT_EQ(s->CurrentSizeForTest(), fs::file_size(File(1)));
}

// Each 150-byte line passes the limit of 100, so there are two rotations, but the hook clears
// itself during the first one and so runs only once; the test would hang if setting the hook from
// inside it deadlocked.
TEST_F(RotationTest, RotationHookMayReplaceItself) {
  auto s = CreateRotatingFileSink(Base(), 100, 3, "", false);
  int calls = 0;
  s->SetCallback([&] {
    ++calls;
    s->SetCallback(nullptr);  // the hook runs under the sink's lock
  });
  s->Log(Record(std::string(150, 'a')));
  s->Log(Record(std::string(150, 'b')));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(File(3)));
}

// With a count of 1 there is nowhere to shift to, so rotation truncates file 1: the second 80-byte
// line pushes past 100 and the first line is gone.
TEST_F(RotationTest, OneFileOnlyIsTruncated) {
  auto s = CreateRotatingFileSink(Base(), 100, 1, "", false);
  s->Log(Record(std::string(80, 'a')));
  s->Log(Record(std::string(80, 'b')));
  s->Flush();
  EXPECT_FALSE(fs::exists(File(2)));
  const std::string content = ReadFile(File(1));
  EXPECT_EQ(content.find('a'), std::string::npos);
  EXPECT_NE(content.find(std::string(80, 'b')), std::string::npos);
}

// A capture sink receives the same records unscrambled as a reference. Scrambling keeps the length
// and the line feeds, so applying ScrambleLine with the same key to each line restores the text
// exactly.
TEST_F(RotationTest, ScrambledFileUnscramblesToTheRenderedLines) {
  const std::string key = "k3y";
  auto plain = std::make_shared<qlogger_test::capture_sink>();
  auto file = CreateRotatingFileSink(Base(), 1 << 20, 3, key, false);
  auto logger = CreateMultiSinkLogger({plain, file});
  logger->SetLevel(level::kDebug);
  // Levels cycle through i % 4 with the logger at debug level, so every record passes the filter.
  for (int i = 0; i < 200; ++i) {
    logger->Log({"t", std::to_string(i)}, i % 4, "Mod", i, "line " + std::to_string(i) + " ~!{}");
  }
  logger->Log({}, level::kInfo, "Mod", 1, "two\nlines");
  // Both handles must go before reading: the logger holds a reference to the file sink.
  logger.reset();
  file.reset();  // closing writes out what the flush level left buffered
  const std::string bytes = ReadFile(File(1));
  std::string expected;
  for (const std::string& l : plain->Lines()) expected += l;
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_NE(bytes, expected);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'),
            std::count(expected.begin(), expected.end(), '\n'));
  std::string restored;
  for (std::string line : SplitLines(bytes)) {
    ScrambleLine(line, key);
    restored += line;
  }
  EXPECT_EQ(restored, expected);
}

// A raw record is written to the file as its text plus a line feed with no prefix, while the hook
// sink still hands out the fully formatted line.
TEST_F(RotationTest, RawRecordInFileAndHook) {
  auto file = CreateRotatingFileSink(Base(), 1 << 20, 3, "", false);
  std::vector<std::string> hooked;
  auto hook = CreateHookSink([&](const std::string& line) { hooked.push_back(line); });
  log_record r = Record("raw text");
  r.raw = 1;
  file->Log(r);
  file->Flush();
  hook->Log(r);
  EXPECT_EQ(ReadFile(File(1)), "raw text\n");
  ASSERT_EQ(hooked.size(), 1u);
  ParsedLine p;
  ASSERT_TRUE(ParseLine(hooked[0], &p)) << hooked[0];
  EXPECT_EQ(p.text, "raw text");
}

TEST_F(RotationTest, HookScramblesWithAKeyAndEmptyCallableThrows) {
  std::vector<std::string> hooked;
  auto hook = CreateHookSink([&](const std::string& line) { hooked.push_back(line); });
  // With a key the hook scrambles the line before calling the callable, so scrambling again with
  // the same key gives back a parseable line.
  hook->SetScrambleKey("abc");
  hook->Log(Record("text"));
  ASSERT_EQ(hooked.size(), 1u);
  std::string line = hooked[0];
  ScrambleLine(line, "abc");
  ParsedLine p;
  ASSERT_TRUE(ParseLine(line, &p));
  EXPECT_EQ(p.text, "text");

  // An empty callable is accepted at creation and fails only when a line is logged, as a call
  // through an empty std::function.
  auto empty = CreateHookSink(nullptr);
  EXPECT_THROW(empty->Log(Record("x")), std::bad_function_call);
}

TEST_F(RotationTest, SetFileNameAndLimitsThroughTheLoggerKeepOrder) {
  auto file = CreateRotatingFileSink(Base(), 1 << 20, 3, "", false);
  auto logger = CreateMultiSinkLogger({file});
  logger->Log({}, level::kInfo, "M", 1, "old place");
  const std::string moved = (dir_ / "moved" / "vexoavlog.txt").string();
  // The logger forwards the new name to its sinks; later lines go to numbered files in the "moved"
  // folder.
  logger->SetFileName(moved);
  logger->SetFileLimits(0, 0);  // ignored: both must be set
  // A 300-byte limit with two files: the first long line fits into the new file 1, the second
  // passes the limit and pushes it to file 2; with a count of two, file 3 never appears.
  logger->SetFileLimits(300, 2);
  logger->Log({}, level::kInfo, "M", 1, "new place " + std::string(250, 'n'));
  logger->Log({}, level::kInfo, "M", 1, "rotated " + std::string(250, 'r'));
  logger.reset();
  file.reset();
  const std::string old_file = ReadFile(File(1));
  EXPECT_NE(old_file.find("old place"), std::string::npos);
  EXPECT_EQ(old_file.find("new place"), std::string::npos);
  const fs::path m1 = dir_ / "moved" / "vexoavlog1.txt";
  const fs::path m2 = dir_ / "moved" / "vexoavlog2.txt";
  EXPECT_NE(ReadFile(m2).find("new place"), std::string::npos);
  EXPECT_NE(ReadFile(m1).find("rotated"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "moved" / "vexoavlog3.txt"));
}

// The folder cannot be created because a regular file has its name, so the factory returns null
// and reports once through the error handler.
TEST_F(RotationTest, UnopenableFileFailsTheFactoryWithAReport) {
  std::vector<std::string> reports;
  SetLoggerErrorHandler([&](const std::string& t) { reports.push_back(t); });
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plainfile") << "x";  // a file where a folder should be
  auto s =
      CreateRotatingFileSink((dir_ / "plainfile" / "vexoavlog.txt").string(), 100, 3, "", false);
  // The handler is cleared before any assertion can end the test early, so no later test reports
  // into this vector.
  SetLoggerErrorHandler(nullptr);
  EXPECT_FALSE(s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "nullptr @ rotating_file");
}

// A fake clock drives the reopen timing.
TEST_F(RotationTest, LostFileIsReportedAndReopenedLater) {
  qlogger_test::ScopedLogClock clock;
  auto file = CreateRotatingFileSink(Base(), 1 << 20, 3, "", false);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plainfile") << "x";
  // Moving to a path under a regular file fails and throws; the sink then has no open file, so
  // each log call throws too.
  EXPECT_THROW(file->SetFileName((dir_ / "plainfile" / "log.txt").string()), qlogger_ex);
  EXPECT_THROW(file->Log(Record("x")), qlogger_ex);  // no file, reported by the logger
  fs::remove(dir_ / "plainfile");
  // 999 ms after the failure no reopen is tried yet; at 1000 ms the path can be created again and
  // the line reaches log1.txt.
  clock.Advance(999);
  EXPECT_THROW(file->Log(Record("early")), qlogger_ex);  // one try a second at most
  clock.Advance(1);
  file->Log(Record("back"));
  file->Flush();
  EXPECT_NE(ReadFile(dir_ / "plainfile" / "log1.txt").find(":back\n"), std::string::npos);
}

}  // namespace
}  // namespace qlogger
