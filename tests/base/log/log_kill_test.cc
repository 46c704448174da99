// A process killed with SIGKILL while it writes the main log, then started
// again: every complete line written before survives intact, and the new run
// appends after it. The child processes are this test binary itself, started
// with VEXO_LOG_KILL_DIR and VEXO_LOG_KILL_MODE in their environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/common/qlogger/capture_sink.h"
#include "base/log/log_setup.h"
#include "base/log/log_writer.h"
#include "base/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using log_test::ReadFile;
using log_test::TempFolder;
using log_test::WaitUntil;
using qlogger_test::ParsedLine;
using qlogger_test::ParseLine;

constexpr int kAfterLines = 200;

[[noreturn]] void RunChild(const std::string& dir, const std::string& mode) {
  VexoLog::Prepare(1);
  VexoLog::Enable(1, true);
  VexoLog::SetLevel(1, 4);
  VexoLog::SetEncrypt(1, true);
  VexoLog::Init(1, VexoLog::GetLogFilePath(1, dir.c_str()), 64 << 20, 3);
  const LogTags tags = MakeLogTags("kill");
  if (mode == "before") {
    for (int i = 0;; ++i) {
      WriteSdkLog(tags, kVexoLogInfo, "KillTest", 40, "before " + std::to_string(i));
    }
  }
  for (int i = 0; i < kAfterLines; ++i) {
    WriteSdkLog(tags, kVexoLogInfo, "KillTest", 41, "after " + std::to_string(i));
  }
  for (;;) pause();  // until the parent kills it
}

pid_t StartChild(const std::string& dir, const char* mode) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("VEXO_LOG_KILL_DIR=" + dir);
  env_text.push_back(std::string("VEXO_LOG_KILL_MODE=") + mode);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execve(self, argv, envp.data());
    _exit(127);
  }
  return pid;
}

void Kill(pid_t pid) {
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Checks one run's lines from `from`: begin, header, then "<word> 0", "<word> 1"...
// Returns the number of numbered lines.
int CheckRun(const std::vector<std::string>& lines, size_t from, const std::string& word) {
  EXPECT_GE(lines.size(), from + 2);
  if (lines.size() < from + 2) return 0;
  ParsedLine p;
  EXPECT_TRUE(ParseLine(lines[from], &p)) << lines[from];
  EXPECT_EQ(p.text.rfind("****************** vexolog begin", 0), 0u);
  EXPECT_TRUE(ParseLine(lines[from + 1], &p)) << lines[from + 1];
  EXPECT_EQ(p.text.rfind("****************** vexolog headinfo", 0), 0u);
  int n = 0;
  for (size_t i = from + 2; i < lines.size(); ++i) {
    if (!ParseLine(lines[i], &p)) {
      ADD_FAILURE() << "line " << i << " is damaged: " << lines[i];
      return n;
    }
    if (p.text.rfind(word + " ", 0) != 0) break;
    EXPECT_EQ(p.text, word + " " + std::to_string(n)) << "line " << i;
    EXPECT_EQ(p.tags, LogTags({"kill"}));
    ++n;
  }
  return n;
}

TEST(LogKillTest, CompleteLinesSurviveSigkillAndTheRestartAppends) {
#if defined(__SANITIZE_THREAD__)
  // Two child processes each write a quarter of a megabyte of log lines: far
  // too slow under ThreadSanitizer, and nothing here is shared between
  // threads that the other log tests do not cover.
  GTEST_SKIP() << "not run under ThreadSanitizer";
#endif
  TempFolder dir("kill");
  const fs::path file = dir.path() / "vexoavlog1.txt";

  const pid_t first = StartChild(dir.str(), "before");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    return fs::file_size(file, ec) > 256 * 1024 && !ec;
  }));
  Kill(first);

  const std::string before = ReadFile(file);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back(), '\n') << "a partial line was left behind";
  std::vector<std::string> lines = log_test::ReadLogLines(file, true);
  const int written = CheckRun(lines, 0, "before");
  EXPECT_GT(written, 1000);
  EXPECT_EQ(lines.size(), static_cast<size_t>(written) + 2);

  const pid_t second = StartChild(dir.str(), "after");
  ASSERT_GT(second, 0);
  const std::string last = ":after " + std::to_string(kAfterLines - 1) + "\n";
  ASSERT_TRUE(WaitUntil([&] { return log_test::FileHasLine(file, true, last); }));
  Kill(second);

  const std::string after = ReadFile(file);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "earlier bytes changed";
  lines = log_test::ReadLogLines(file, true);
  EXPECT_EQ(CheckRun(lines, 0, "before"), written);
  EXPECT_EQ(CheckRun(lines, static_cast<size_t>(written) + 2, "after"), kAfterLines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(written) + 4 + kAfterLines);
  EXPECT_FALSE(fs::exists(dir.path() / "vexoavlog2.txt"));
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("VEXO_LOG_KILL_DIR");
  const char* mode = std::getenv("VEXO_LOG_KILL_MODE");
  if (dir != nullptr && mode != nullptr) RunChild(dir, mode);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
