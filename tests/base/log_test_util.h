// Helpers of the SDK log tests: reading (and unscrambling) log files and
// waiting for the logger's worker to write.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/common/qlogger/scramble.h"
#include "base/log/log_setup.h"

namespace log_test {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines with their line feeds; a last piece without one is kept as it is.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// The file's lines; unscrambled with the main log's key when scrambled.
inline std::vector<std::string> ReadLogLines(const std::filesystem::path& p, bool scrambled) {
  std::vector<std::string> lines = SplitLines(ReadFile(p));
  if (scrambled) {
    for (std::string& line : lines) qlogger::ScrambleLine(line, VexoLog::kScrambleKey);
  }
  return lines;
}

inline bool WaitUntil(const std::function<bool()>& pred, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True when some line of the file contains the text.
inline bool FileHasLine(const std::filesystem::path& p, bool scrambled, const std::string& text) {
  for (const std::string& line : ReadLogLines(p, scrambled)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A fresh folder for one test, removed afterwards.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("vexo_log_" + name + "_" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace log_test
