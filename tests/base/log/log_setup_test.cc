/*
 * These tests check the SDK's two log instances: instance 1, the main log, is written scrambled to
 * vexoavlog<k>.txt, and instance 2, the verbose log, is written plain to vexoverboselog<k>.txt.
 * Each instance is configured with Prepare, Enable, SetLevel and SetEncrypt, then Init with a
 * path, a size limit and a file count. The writer functions route lines to it, and each file
 * starts with a begin line and a JSON header line. Scenarios that create instances run in a fresh
 * child process and fail by exiting with code 1. The remaining tests cover the folder and path
 * helpers and the selection of log files.
 */
#include "base/log/log_setup.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/common/qlogger/capture_sink.h"
#include "base/common/qlogger/log_context.h"
#include "comp/core/engine_log.h"
#include "base/log/log_header.h"
#include "base/log/log_writer.h"
#include "base/log/platform_version.h"
#include "base/log_test_util.h"
#include "base/net/conn_utility.h"
#include "base/thread/vexo_thread.h"

namespace {

namespace fs = std::filesystem;
using log_test::ReadLogLines;
using log_test::TempFolder;
using log_test::WaitUntil;
using qlogger_test::ParsedLine;
using qlogger_test::ParseLine;

// A strutf8 with null data becomes an empty string. The explicit length keeps every byte.
std::string Std(const vexo::strutf8& s) {
  return s.data() != nullptr ? std::string(s.data(), s.length()) : std::string();
}

// The SDK's two log instances live for the whole process, so every test that
// sets them up runs in a fresh process of its own (a death-test child that
// re-executes this binary) and reports a failure by its exit code and text.
class LogSetupTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the binary for each death test, so every scenario starts with
  // no log instances created.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The parent sees only the child's exit code and stderr, so a failure prints its condition and
// exits with code 1. _Exit skips atexit handlers and static destructors.
#define REQUIRE(cond)                                                      \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::cerr << __FILE__ << ":" << __LINE__ << ": failed: " #cond "\n"; \
      std::_Exit(1);                                                       \
    }                                                                      \
  } while (0)

// Each side is bound once, so it is evaluated once, and both values are printed on failure.
#define REQUIRE_EQ(a, b)                                                                         \
  do {                                                                                           \
    const auto& va = (a);                                                                        \
    const auto& vb = (b);                                                                        \
    if (!(va == vb)) {                                                                           \
      std::cerr << __FILE__ << ":" << __LINE__ << ": " #a " == " #b "\n  " << va << "\n  " << vb \
                << "\n";                                                                         \
      std::_Exit(1);                                                                             \
    }                                                                                            \
  } while (0)

// Runs the scenario in a fresh process; it passes when it returns.
#define IN_FRESH_PROCESS(scenario) \
  EXPECT_EXIT(                     \
      {                            \
        scenario();                \
        std::_Exit(0);             \
      },                           \
      ::testing::ExitedWithCode(0), "")

// A line that does not parse counts as a failed scenario.
ParsedLine Parse(const std::string& line) {
  ParsedLine p;
  if (!ParseLine(line, &p)) {
    std::cerr << "not a log line: " << line << "\n";
    std::_Exit(1);
  }
  return p;
}

// These are the prefixes of the begin line and the header line, compared against the parsed text
// of each line.
const std::string kBeginPrefix = "****************** vexolog begin ****************** (";
const std::string kHeadPrefix = "****************** vexolog headinfo ****************** (";

// The JSON part of a header-info line, with its keys checked for order.
rapidjson::Document HeaderJson(const std::string& text) {
  REQUIRE(text.rfind(kHeadPrefix, 0) == 0);
  // "):{" marks the end of the prefix, and json + 2 points at the opening brace.
  const size_t json = text.find("):{");
  REQUIRE(json != std::string::npos);
  rapidjson::Document doc;
  doc.Parse(text.c_str() + json + 2);
  REQUIRE(!doc.HasParseError() && doc.IsObject());
  // rapidjson keeps members in source order, so walking them checks both the set of keys and their
  // order.
  const char* keys[] = {
      "sdk", "ve",        "vexoconn", "netagent",       "log",        "deviceid", "brand", "model",
      "os",  "framework", "timezone", "tz_minuteswest", "tz_dsttime", "year"};
  size_t i = 0;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it, ++i) {
    // The bound is checked before keys[i] is indexed, so an extra key fails instead of reading
    // past the array.
    REQUIRE(i < 14);
    REQUIRE_EQ(std::string(it->name.GetString()), std::string(keys[i]));
  }
  REQUIRE_EQ(i, size_t{14});
  // Compact: no blank after a separator.
  REQUIRE(text.find("\": ", json) == std::string::npos);
  REQUIRE(text.find(", \"", json) == std::string::npos);
  return doc;
}

// The header sources are callbacks run when a header is built. framework is captured by value
// because the lambda outlives this call.
void InstallHeaderSources(const std::string& framework = "") {
  LogHeaderSources sources;
  sources.sdk_version = [] { return std::string("3.1.4"); };
  sources.build_tag = [] { return std::string("build-77"); };
  sources.device_id = [] { return std::string("dev-42"); };
  sources.framework_info = [framework] { return framework; };
  SetLogHeaderSources(sources);
}

// The main log as the AV kit sets it up.
void SetUpMainLog(const std::string& folder, int32_t max_size) {
  // The main log is set up in the AV kit's order: Prepare, Enable, level setting 4, scrambling on,
  // then Init with up to 3 files.
  VexoLog::Prepare(1);
  VexoLog::Enable(1, true);
  VexoLog::SetLevel(1, 4);
  VexoLog::SetEncrypt(1, true);
  VexoLog::Init(1, VexoLog::GetLogFilePath(1, folder.c_str()), max_size, 3);
}

void SetUpVerboseLog(const std::string& folder, int32_t max_size) {
  VexoLog::Prepare(2);
  VexoLog::Enable(2, true);
  VexoLog::SetLevel(2, 4);
  // The verbose log stays plain, so tests read it with scrambled set to false.
  VexoLog::SetEncrypt(2, false);
  VexoLog::Init(2, VexoLog::GetLogFilePath(2, folder.c_str()), max_size, 3);
}

fs::path MainFile(const TempFolder& dir, int k) {
  return dir.path() / ("vexoavlog" + std::to_string(k) + ".txt");
}

fs::path VerboseFile(const TempFolder& dir, int k) {
  return dir.path() / ("vexoverboselog" + std::to_string(k) + ".txt");
}

// scrambled tells FileHasLine whether to unscramble the file before searching it.
bool HasText(const fs::path& file, bool scrambled, const std::string& text) {
  return log_test::FileHasLine(file, scrambled, text);
}

void MainLogScenario() {
  TempFolder dir("main");
  InstallHeaderSources();
  SetUpMainLog(dir.str(), 1 << 20);
  REQUIRE(VexoLog::IsInited(1) && VexoLog::IsEnabled(1));
  // QCWriteLog writes through the main log's logger, so both must be the same object.
  REQUIRE(GetQCLogger() == std::static_pointer_cast<qlogger::logger>(VexoLog::GetLogger(1)));
  // The thread name shows up as the line's context field. join waits for every write call to
  // return.
  std::thread([] {
    SetThreadName("mt");
    WriteSdkLog(MakeLogTags2("api", "login"), kVexoLogInfo, "AVApi", 1014, "Login room:r1");
    WriteSdkLog(MakeLogTags("api"), kVexoLogDebug, "AVApi", 1015, "debug is below info");
    QCWriteLog(MakeLogTags("dns"), kVexoLogWarning, "QCDNSImpl", 88, "resolve slow");
    WriteSdkLogNoTag(kVexoLogError, "AVApi", 0, "no source");
    WriteVerboseLog(MakeLogTags("api"), kVexoLogInfo, "AVApi", 1, "no verbose log yet");
  }).join();
  // Writing is asynchronous, so the scenario waits until the last expected line reaches the file.
  REQUIRE(WaitUntil([&] { return HasText(MainFile(dir, 1), true, ":no source\n"); }));

  const std::string bytes = log_test::ReadFile(MainFile(dir, 1));
  REQUIRE(bytes.find("Login room") == std::string::npos);  // scrambled on disk
  auto lines = ReadLogLines(MainFile(dir, 1), true);
  // The five lines are begin, header, the info, warning and error lines. The debug line falls
  // below info, and the verbose line has no log to go to.
  REQUIRE_EQ(lines.size(), size_t{5});
  ParsedLine begin = Parse(lines[0]);
  // The begin line embeds the logger's own start text.
  REQUIRE_EQ(begin.text, kBeginPrefix + "logger_init_steadytime = " +
                             VexoLog::GetLogger(1)->start_text() + ")");
  REQUIRE_EQ(begin.source, std::string(":"));
  ParsedLine head = Parse(lines[1]);
  rapidjson::Document json = HeaderJson(head.text);
  REQUIRE_EQ(std::string(json["sdk"].GetString()), std::string("3.1.4"));
  REQUIRE_EQ(std::string(json["ve"].GetString()), std::string("build-77"));
  REQUIRE_EQ(std::string(json["vexoconn"].GetString()), QCUtility::GetVersion());
  // The numeric fields must keep numeric JSON types, not strings.
  REQUIRE(json["netagent"].IsUint() && json["netagent"].GetUint() == 17);
  REQUIRE(json["log"].IsInt() && json["log"].GetInt() == 1);
  REQUIRE_EQ(std::string(json["deviceid"].GetString()), std::string("dev-42"));
  REQUIRE_EQ(std::string(json["brand"].GetString()), std::string("linux"));
  REQUIRE_EQ(std::string(json["model"].GetString()), std::string(""));
  REQUIRE_EQ(std::string(json["os"].GetString()), GetOSVersionText());
  REQUIRE_EQ(std::string(json["framework"].GetString()), std::string(""));
  // The timezone text must agree with tz_minuteswest as FormatTimeZone renders it.
  REQUIRE_EQ(std::string(json["timezone"].GetString()),
             FormatTimeZone(json["tz_minuteswest"].GetInt()));
  REQUIRE_EQ(std::string(json["year"].GetString()).size(), size_t{4});

  ParsedLine login = Parse(lines[2]);
  REQUIRE_EQ(login.level, 'I');
  REQUIRE_EQ(login.context, std::string("mt"));
  REQUIRE_EQ(login.source, std::string("AVApi:1014"));
  REQUIRE(login.tags == LogTags({"api", "login"}));
  REQUIRE_EQ(login.text, std::string("Login room:r1"));
  ParsedLine qc = Parse(lines[3]);
  REQUIRE_EQ(qc.level, 'W');
  REQUIRE_EQ(qc.source, std::string("QCDNSImpl:88"));
  REQUIRE(qc.tags == LogTags({"dns"}));
  ParsedLine nosource = Parse(lines[4]);
  REQUIRE_EQ(nosource.source, std::string(":"));
  REQUIRE(nosource.tags.empty());
  // Both lines came from the same thread, so their thread ids match.
  REQUIRE_EQ(login.tid, qc.tid);
  // Writing to the verbose log before it is initialised creates no file.
  REQUIRE(!fs::exists(VerboseFile(dir, 1)));
}

TEST_F(LogSetupTest, MainLogIsScrambledAndOpensWithBeginAndHeaderLines) {
  IN_FRESH_PROCESS(MainLogScenario);
}

// The counter is atomic so it can be read here whichever thread runs the callback.
std::atomic<int> g_rotations{0};
void CountRotation() { ++g_rotations; }

void RotationScenario() {
  TempFolder dir("rotation");
  InstallHeaderSources();
  constexpr int32_t kMax = 64 * 1024;
  SetUpMainLog(dir.str(), kMax);
  SetUpVerboseLog(dir.str(), kMax);
  VexoLog::SetRotationCallback(1, CountRotation);
  // 3000 lines of about 110 bytes each come to roughly 330 KB per log, well over three 64 KiB
  // files. The oldest content must therefore be dropped rather than opening a fourth file.
  const std::string pad(100, '.');
  int n = 0;
  // Enough for more than three files of each log.
  for (; n < 3000; ++n) {
    WriteSdkLog(MakeLogTags("fill"), kVexoLogInfo, "Test", 1, "line " + std::to_string(n) + pad);
    WriteVerboseLog(MakeLogTags("fill"), kVexoLogInfo, "Test", 1,
                    "line " + std::to_string(n) + pad);
  }
  const std::string last = ":line " + std::to_string(n - 1) + pad + "\n";
  REQUIRE(WaitUntil([&] {
    return HasText(MainFile(dir, 1), true, last) && HasText(VerboseFile(dir, 1), false, last);
  }));
  for (bool scrambled : {true, false}) {
    auto file = [&](int k) { return scrambled ? MainFile(dir, k) : VerboseFile(dir, k); };
    REQUIRE(fs::exists(file(3)));
    REQUIRE(!fs::exists(file(4)));
    // Rotation keeps every file at or below the limit.
    for (int k = 1; k <= 3; ++k) REQUIRE(fs::file_size(file(k)) <= static_cast<uintmax_t>(kMax));
    for (int k = 1; k <= 2; ++k) {
      auto lines = ReadLogLines(file(k), scrambled);
      REQUIRE(lines.size() >= 2);
      // Rotated files open with the header line, not a begin line, and that line has an empty
      // context.
      ParsedLine head = Parse(lines[0]);
      HeaderJson(head.text);
      REQUIRE_EQ(head.context, std::string(""));
      ParsedLine next = Parse(lines[1]);
      REQUIRE(next.text.rfind("line ", 0) == 0);
      // Lines of a file are consecutive; the next file continues them.
      int expected = std::stoi(next.text.substr(5));
      // stoi stops at the dots, so expected starts at the first line number in the file. Each
      // following line must then be exactly one higher.
      for (size_t i = 1; i < lines.size(); ++i) {
        REQUIRE_EQ(Parse(lines[i]).text, "line " + std::to_string(expected++) + pad);
      }
      // File 2 is the older one, so the first numbered line of file 1 must continue where file 2
      // ends.
      if (k == 2) {
        auto newer = ReadLogLines(file(1), scrambled);
        REQUIRE_EQ(Parse(newer[1]).text, "line " + std::to_string(expected) + pad);
      }
    }
    const std::string raw = log_test::ReadFile(file(1));
    // The plain text "line " shows up in the raw bytes of the verbose file only.
    REQUIRE_EQ(raw.find("line ") == std::string::npos, scrambled);
  }
  REQUIRE(g_rotations >= 3);
}

TEST_F(LogSetupTest, BothLogsRotateOverThreeFilesWithHeaderFirst) {
  IN_FRESH_PROCESS(RotationScenario);
}

// The hook may run off the test thread, so the captured lines are guarded by a mutex.
std::mutex g_hook_mutex;
std::vector<std::string> g_hooked;
void Hook(const char* line) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hooked.emplace_back(line);
}
size_t HookedCount() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_hooked.size();
}

void HookScenario() {
  TempFolder dir("hook");
  VexoLog::Prepare(1);
  // The hook is set after Prepare and before Init.
  VexoLog::SetHook(1, Hook);
  SetUpMainLog(dir.str(), 1 << 20);
  WriteSdkLog(MakeLogTags("api"), kVexoLogInfo, "AVApi", 5, "to the hook");
  // The hook receives the begin line, the header line and the written line, which makes three.
  REQUIRE(WaitUntil([] { return HookedCount() == 3; }));
  REQUIRE(fs::exists(MainFile(dir, 1)));
  // The file is created but stays empty while the hook takes the lines.
  REQUIRE_EQ(fs::file_size(MainFile(dir, 1)), uintmax_t{0});
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    REQUIRE(Parse(g_hooked[0]).text.rfind(kBeginPrefix, 0) == 0);
    HeaderJson(Parse(g_hooked[1]).text);
    REQUIRE_EQ(Parse(g_hooked[2]).text, std::string("to the hook"));  // plain
  }
  // Without the hook, lines go to the file again.
  VexoLog::SetHook(1, nullptr);
  WriteSdkLog(MakeLogTags("api"), kVexoLogInfo, "AVApi", 6, "to the file");
  REQUIRE(WaitUntil([&] { return HasText(MainFile(dir, 1), true, ":to the file\n"); }));
  // The count stays at 3 once the hook is removed.
  REQUIRE_EQ(HookedCount(), size_t{3});
}

TEST_F(LogSetupTest, HookSetBeforeInitGetsPlainLinesAndTheFileNone) {
  IN_FRESH_PROCESS(HookScenario);
}

void LevelScenario() {
  TempFolder dir("level");
  SetUpMainLog(dir.str(), 1 << 20);
  auto logger = VexoLog::GetLogger(1);
  // The first Init leaves the log at info, though 4 (debug) was stored before.
  REQUIRE_EQ(logger->GetLevel(), qlogger::level::kInfo);
  // This line is dropped because the log is at info.
  WriteSdkLogNoTag(kVexoLogDebug, "T", 1, "debug 1");
  VexoLog::SetLevel(1, 4);
  REQUIRE_EQ(logger->GetLevel(), qlogger::level::kInfo);  // not before Enable
  VexoLog::Enable(1, true);
  // Enable applies the stored setting 4, which maps to debug.
  REQUIRE_EQ(logger->GetLevel(), qlogger::level::kDebug);
  // The file sink keeps the level Init gave it (info).
  WriteSdkLogNoTag(kVexoLogDebug, "T", 1, "debug 2");
  // debug 2 is dropped by the file sink, but this info line is kept.
  WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "info 2");
  // Off, then on again: logging resumes.
  VexoLog::Enable(1, false);
  // While the log is disabled, "while off" below is dropped even at error level.
  REQUIRE(!VexoLog::IsEnabled(1));
  WriteSdkLogNoTag(kVexoLogError, "T", 1, "while off");
  // Setting 1 maps to error and takes effect at the next Enable.
  VexoLog::SetLevel(1, 1);
  VexoLog::Enable(1, true);
  REQUIRE_EQ(logger->GetLevel(), qlogger::level::kError);
  WriteSdkLogNoTag(kVexoLogWarning, "T", 1, "warning below error");
  WriteSdkLogNoTag(kVexoLogError, "T", 1, "error after on");
  REQUIRE(WaitUntil([&] { return HasText(MainFile(dir, 1), true, ":error after on\n"); }));
  auto lines = ReadLogLines(MainFile(dir, 1), true);
  std::vector<std::string> texts;
  for (size_t i = 2; i < lines.size(); ++i) texts.push_back(Parse(lines[i]).text);
  // The loop starts at index 2 to skip the begin and header lines, leaving only the two lines that
  // passed.
  REQUIRE(texts == std::vector<std::string>({"info 2", "error after on"}));
}

TEST_F(LogSetupTest, LevelSettingReachesTheLoggerAtEnableAndOffThenOnResumes) {
  IN_FRESH_PROCESS(LevelScenario);
}

TEST_F(LogSetupTest, LevelMapping) {
  // Settings 0 to 4 map in reverse onto 4 to 0; for example, setting 1 gives 3. Settings outside
  // that range give 0.
  const int expected[] = {4, 3, 2, 1, 0, 0, 0};
  const int settings[] = {0, 1, 2, 3, 4, 5, -1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(VexoLog::MapLevel(settings[i]), expected[i]) << i;
}

void MoveScenario() {
  TempFolder first("move_a");
  TempFolder second("move_b");
  InstallHeaderSources();
  SetUpMainLog(first.str(), 1 << 20);
  WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "in the first folder");
  // A second Init with another folder moves the log there, now with a 4000-byte limit.
  VexoLog::Init(1, VexoLog::GetLogFilePath(1, second.str().c_str()), 4000, 3);
  WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "in the second folder");
  REQUIRE(WaitUntil([&] { return HasText(MainFile(second, 1), true, "second folder"); }));
  auto moved = ReadLogLines(MainFile(second, 1), true);
  // The moved file holds only the new line.
  REQUIRE_EQ(moved.size(), size_t{1});  // no new begin or header line
  REQUIRE(HasText(MainFile(first, 1), true, ":in the first folder\n"));
  // The framework text changes the header; the next rotation starts with it.
  VexoLog::SetFrameworkInfo(1, "unity");
  // 30 lines of more than 200 bytes exceed 4000 bytes, so the log rotates and file 2 appears.
  const std::string pad(200, '-');
  for (int i = 0; i < 30; ++i) WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "fill " + pad);
  WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "last");
  REQUIRE(WaitUntil([&] { return HasText(MainFile(second, 1), true, ":last\n"); }));
  REQUIRE(fs::exists(MainFile(second, 2)));
  auto lines = ReadLogLines(MainFile(second, 1), true);
  // After rotation, file 1 opens with a header that already carries the framework text.
  rapidjson::Document json = HeaderJson(Parse(lines[0]).text);
  REQUIRE_EQ(std::string(json["framework"].GetString()), std::string("unity"));
  REQUIRE_EQ(std::string(json["sdk"].GetString()), std::string("3.1.4"));
  // The header was also written once more as a line of its own.
  int headers = 0;
  for (int k = 1; k <= 3; ++k) {
    if (!fs::exists(MainFile(second, k))) continue;
    for (const std::string& l : ReadLogLines(MainFile(second, k), true)) {
      if (l.find("\"framework\":\"unity\"") != std::string::npos) ++headers;
    }
  }
  REQUIRE(headers >= 2);
}

TEST_F(LogSetupTest, SecondInitMovesTheLogWithoutNewBeginOrHeader) {
  IN_FRESH_PROCESS(MoveScenario);
}

void NoLoggerScenario() {
  TempFolder dir("nologger");
  VexoLog::Prepare(2);
  const vexo::strutf8 path = VexoLog::GetLogFilePath(2, dir.str().c_str());
  // A zero size limit, a zero file count and an empty path each leave instance 2 without a logger.
  VexoLog::Init(2, path, 0, 3);
  VexoLog::Init(2, path, 1000, 0);
  VexoLog::Init(2, "", 1000, 3);
  REQUIRE(!VexoLog::GetLogger(2));
  REQUIRE(!VexoLog::IsInited(2));
  REQUIRE(!fs::exists(VerboseFile(dir, 1)));
  // Operations on a missing instance do nothing.
  REQUIRE(!VexoLog::IsCreated(1));
  VexoLog::Enable(1, true);
  VexoLog::Init(1, path, 1000, 3);
  REQUIRE(!VexoLog::IsEnabled(1) && !VexoLog::GetLogger(1));
  // A missing instance gives an empty path.
  REQUIRE_EQ(Std(VexoLog::GetLogFilePath(1, "/x")), std::string(""));
}

TEST_F(LogSetupTest, InitWithoutLimitsOrPathCreatesNothing) { IN_FRESH_PROCESS(NoLoggerScenario); }

void FallbackScenario() {
  TempFolder dir("fallback");
  TempFolder data("fallback_data");
  // The default log folder is placed inside the data temp folder.
  setenv("XDG_DATA_HOME", data.str().c_str(), 1);
  std::ofstream(dir.path() / "file") << "x";
  std::vector<std::string> reports;
  qlogger::SetLoggerErrorHandler([&](const std::string& t) { reports.push_back(t); });
  VexoLog::Prepare(1);
  // The path passes through a regular file, so the log file cannot be opened there.
  VexoLog::Init(1, (dir.path() / "file" / "vexoavlog.txt").string().c_str(), 1 << 20, 3);
  WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "in the default folder");
  const fs::path fallback = fs::path(Std(GetDefaultLogFolder())) / "vexoavlog1.txt";
  // Going up three levels from the file passes VexoLogs and the executable's folder and reaches
  // XDG_DATA_HOME.
  REQUIRE_EQ(fallback.parent_path().parent_path().parent_path().string(), data.str());
  REQUIRE(WaitUntil([&] { return HasText(fallback, true, ":in the default folder\n"); }));
  // The failed open is reported to the error handler exactly once.
  REQUIRE(reports.size() == 1 && reports[0] == "nullptr @ rotating_file");
}

TEST_F(LogSetupTest, UnopenableFileFallsBackToTheDefaultFolder) {
  IN_FRESH_PROCESS(FallbackScenario);
}

void EngineScenario() {
  TempFolder dir("engine");
  SetUpMainLog(dir.str(), 1 << 20);
  AVE::SetLogCallback(OnEngineLog);
  AVE::LogPrintLevel(3, "[ERROR] audio device %d %s", 2, "lost");
  // Even this debug-tagged engine line is written, at info.
  AVE::LogPrintLevel(0, "[DEBUG] below info but written at info");
  // A null text adds no line, so the file holds begin, header and the two engine lines.
  OnEngineLog(1, nullptr);
  REQUIRE(WaitUntil([&] { return HasText(MainFile(dir, 1), true, "written at info"); }));
  auto lines = ReadLogLines(MainFile(dir, 1), true);
  REQUIRE_EQ(lines.size(), size_t{4});
  ParsedLine e = Parse(lines[2]);
  REQUIRE_EQ(e.level, 'I');
  // Engine lines carry a fixed source instead of one taken from the engine call.
  REQUIRE_EQ(e.source, std::string("VexoLog:349"));
  REQUIRE_EQ(e.text, std::string("[ERROR] audio device 2 lost"));
  REQUIRE_EQ(Parse(lines[3]).level, 'I');
  AVE::SetLogCallback(nullptr);
}

TEST_F(LogSetupTest, EngineLinesGoToTheMainLogAtInfo) { IN_FRESH_PROCESS(EngineScenario); }

void ThrottleScenario() {
  TempFolder dir("throttle");
  SetUpMainLog(dir.str(), 1 << 20);
  for (int i = 0; i < 3; ++i) {
    // Three calls with the same key arrive within one interval, so only the first gets through.
    WriteSdkLogThrottled("net-quality", MakeLogTags("quality"), kVexoLogInfo, "Live", 9,
                         "quality " + std::to_string(i));
  }
  WriteSdkLogNoTag(kVexoLogInfo, "T", 1, "end");
  REQUIRE(WaitUntil([&] { return HasText(MainFile(dir, 1), true, ":end\n"); }));
  auto lines = ReadLogLines(MainFile(dir, 1), true);
  REQUIRE_EQ(lines.size(), size_t{4});
  ParsedLine t = Parse(lines[2]);
  // A throttled line carries an extra "*" tag after its own tags.
  REQUIRE(t.tags == LogTags({"quality", "*"}));
  REQUIRE_EQ(t.text, std::string("quality 0"));
}

TEST_F(LogSetupTest, ThrottledWriterLetsOneLineThroughPerInterval) {
  IN_FRESH_PROCESS(ThrottleScenario);
}

TEST_F(LogSetupTest, DebugPrintLineFramesLowLevels) {
  // Output appears only when VEXO_LOG_DEBUG_OUTPUT is set. Level 1 is framed by a "++" line above
  // and a dash line below, and its CR LF becomes LF. Level 3 text is printed unchanged.
  EXPECT_EXIT(
      {
        setenv("VEXO_LOG_DEBUG_OUTPUT", "1", 1);
        DebugPrintLine(1, "Init log. level:4\r\n");
        DebugPrintLine(3, "error line\n");
        DebugPrintLine(3, "\n\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\+\\+\nInit log. level:4\n-------------------------------------------\nerror line\n\n\n$");
}

TEST(LogFolderTest, FormatTimeZone) {
  struct Case {
    int minutes_west;
    const char* text;
  };
  // Positive minutes west come out behind UTC with a minus sign; for example, 300 gives "UTC
  // -05:00". Values beyond 900 in either direction give an empty string.
  const Case cases[] = {{0, "UTC +00:00"},
                        {300, "UTC -05:00"},
                        {-330, "UTC +05:30"},
                        {-480, "UTC +08:00"},
                        {900, "UTC -15:00"},
                        {-900, "UTC +15:00"},
                        {960, ""},
                        {-901, ""}};
  for (const Case& c : cases) EXPECT_EQ(FormatTimeZone(c.minutes_west), c.text) << c.minutes_west;
}

TEST(LogFolderTest, JoinLogPath) {
  struct Case {
    const char* folder;
    const char* name;
    const char* path;
  };
  // One trailing '/' or '\' is trimmed from the folder, so "/a/b//" keeps a slash. An empty folder
  // gives an empty path, and a trailing slash on the name is also dropped.
  const Case cases[] = {
      {"", "VexoLogs", ""},      {"/a/b", "c", "/a/b/c"}, {"/a/b/", "c", "/a/b/c"},
      {"/a/b\\", "c", "/a/b/c"}, {"/a/b/", "", "/a/b"},   {"/a/b", "", "/a/b"},
      {"/a/b//", "", "/a/b/"},   {"/a", "c/", "/a/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Std(JoinLogPath(c.folder, c.name)), c.path) << c.folder << " + " << c.name;
  }
}

TEST(LogFolderTest, ResolveLogFolder) {
  TempFolder dir("resolve");
  const std::string base = dir.str();
  // With or without a trailing separator: the same folder, created.
  EXPECT_EQ(Std(ResolveLogFolder(base.c_str(), "logs")), base + "/logs");
  EXPECT_EQ(Std(ResolveLogFolder((base + "/").c_str(), "logs")), base + "/logs");
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  // A null name resolves to the folder itself, created along with its parents.
  EXPECT_EQ(Std(ResolveLogFolder((base + "/new/deeper").c_str(), nullptr)), base + "/new/deeper");
  EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "deeper"));
  // A folder that cannot be made falls back to the default one.
  std::ofstream(dir.path() / "file") << "x";
  // base/file is a regular file, so creating a folder under it fails and resolution falls back to
  // the default folder joined with the name.
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  const std::string fallback = Std(ResolveLogFolder((base + "/file").c_str(), "logs"));
  EXPECT_EQ(fallback, Std(JoinLogPath(GetDefaultLogFolder(), "logs")));
  EXPECT_TRUE(fs::is_directory(fallback));
  // A null folder also resolves to the default folder.
  EXPECT_EQ(Std(ResolveLogFolder(nullptr, "logs")), fallback);
  unsetenv("XDG_DATA_HOME");
}

TEST(LogFolderTest, CanWriteLogFolderLeavesNothingBehind) {
  TempFolder dir("probe");
  EXPECT_TRUE(CanWriteLogFolder(dir.str().c_str()));
  // The write probe leaves no file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // An existing file of the old fixed name is neither used nor removed.
  std::ofstream(dir.path() / "vexoTTempLogFile.log") << "keep";
  EXPECT_TRUE(CanWriteLogFolder(dir.str().c_str()));
  EXPECT_EQ(log_test::ReadFile(dir.path() / "vexoTTempLogFile.log"), "keep");
  // A missing folder and an empty path both fail the probe.
  EXPECT_FALSE(CanWriteLogFolder((dir.str() + "/missing").c_str()));
  EXPECT_FALSE(CanWriteLogFolder(""));
}

TEST(LogFolderTest, DefaultAndTemporaryFolders) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  // The folder is named after the running executable.
  const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  setenv("XDG_DATA_HOME", "/data/home/", 1);
  const std::string folder = Std(GetDefaultLogFolder());
  EXPECT_EQ(folder.rfind("/data/home/", 0), 0u);
  // The default folder is <exe>.VEXO.SDK/VexoLogs under the data home.
  EXPECT_EQ(folder, "/data/home/" + exe + ".VEXO.SDK/VexoLogs");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  // If XDG_DATA_HOME is not usable, the folder is built under HOME/.local/share.
  EXPECT_EQ(Std(GetDefaultLogFolder()), "/home/u/.local/share/" + exe + ".VEXO.SDK/VexoLogs");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  // With neither variable set, there is no default folder.
  EXPECT_EQ(Std(GetDefaultLogFolder()), "");
  if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);

  // The trailing slash is dropped. Without TMPDIR, the result is /tmp.
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(Std(GetTempFolder()), "/var/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(Std(GetTempFolder()), "/tmp");
}

TEST(LogFolderTest, SelectLogFilesDeletesThreeFullFiles) {
  TempFolder dir("select");
  // Create alone is enough for SelectLogFiles. Neither Prepare nor Init is needed.
  VexoLog::Create(1);
  auto make = [&](int k, size_t size) {
    std::ofstream(dir.path() / ("vexoavlog" + std::to_string(k) + ".txt"))
        << std::string(size, 'x');
  };
  auto names = [&](const std::array<vexo::strutf8, 3>& files) {
    std::string out;
    for (const auto& f : files) out += fs::path(Std(f)).filename().string() + " ";
    return out;
  };
  // With no files present, the order is 1, 2, 3.
  EXPECT_EQ(names(VexoLog::SelectLogFiles(1, dir.str().c_str(), 100)),
            "vexoavlog1.txt vexoavlog2.txt vexoavlog3.txt ");
  make(1, 100);
  make(2, 10);
  make(3, 10);
  // With only vexoavlog1 at the 100-byte limit, the list starts at vexoavlog2 and puts vexoavlog1
  // last.
  EXPECT_EQ(names(VexoLog::SelectLogFiles(1, dir.str().c_str(), 100)),
            "vexoavlog2.txt vexoavlog3.txt vexoavlog1.txt ");
  EXPECT_TRUE(fs::exists(dir.path() / "vexoavlog1.txt"));  // one full, two small: kept
  make(2, 100);
  make(3, 100);
  // Once all three files reach the limit, they are deleted and the order resets to 1, 2, 3.
  EXPECT_EQ(names(VexoLog::SelectLogFiles(1, dir.str().c_str(), 100)),
            "vexoavlog1.txt vexoavlog2.txt vexoavlog3.txt ");
  for (int k = 1; k <= 3; ++k) {
    EXPECT_FALSE(fs::exists(dir.path() / ("vexoavlog" + std::to_string(k) + ".txt")));
  }
  // SelectLogFiles records the folder and size limit it was given, and GetLastLogFolder returns
  // them.
  auto last = VexoLog::GetLastLogFolder();
  EXPECT_EQ(Std(last.folder), dir.str());
  EXPECT_EQ(last.max_size, 100u);
}

}  // namespace
