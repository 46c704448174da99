// Helpers of the engine runtime tests: a capture of engine log lines, a run
// of this test binary in a child process whose debugger output is read back,
// and a counter of heap allocations.
#ifndef VEXO_TESTS_COMP_CORE_CORE_TEST_UTIL_H_
#define VEXO_TESTS_COMP_CORE_CORE_TEST_UTIL_H_

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine_log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' malloc hook (sanitizer/allocator_interface.h, which
// g++ does not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#define VEXO_TEST_SANITIZER_HOOKS 1
#endif

namespace vexo::test {

// Collects every engine log line while it lives (one at a time per process).
class EngineLogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };

  EngineLogCapture() { AVE::SetLogCallback(&EngineLogCapture::Sink); }
  ~EngineLogCapture() { AVE::SetLogCallback(nullptr); }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().lines;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const Line& line : Lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().lines.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  static Shared& State() {
    static Shared shared;
    return shared;
  }
  static void Sink(int level, const char* text) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().lines.push_back(Line{level, text});
  }
};

// True in the child process that RunChildForDebugOutput starts.
inline bool InChildProcess() { return std::getenv("VEXO_CORE_TEST_CHILD") != nullptr; }

// Runs the test `filter` of this binary in a child process with the debugger
// output switched on (VEXO_LOG_DEBUG_OUTPUT=1) and returns what the child
// wrote to standard error; *exit_code gets its exit status.
inline std::string RunChildForDebugOutput(const std::string& filter, int* exit_code) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  const std::string command = "VEXO_LOG_DEBUG_OUTPUT=1 VEXO_CORE_TEST_CHILD=1 '" +
                              std::string(self) + "' --gtest_filter='" + filter +
                              "' 2>&1 1>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, got);
  const int status = pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Counts heap allocations made by any thread while armed: through the
// sanitizers' malloc hook where the build has one, else through the
// replaceable operator new (core_test_util's users that need it include
// alloc_counter_new.h in exactly one file).
class AllocationCounter {
 public:
  AllocationCounter() {
#ifdef VEXO_TEST_SANITIZER_HOOKS
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
    (void)installed;
#endif
    Count().store(0);
    Armed().store(true);
  }
  ~AllocationCounter() { Armed().store(false); }

  long Allocations() const { return Count().load(); }

  // True when an allocation made now is counted (a self-check of the hook).
  static bool Works() {
    AllocationCounter counter;
    void* p = ::operator new(64);  // a call, not a new-expression: never elided
    ::operator delete(p);
    return counter.Allocations() > 0;
  }

  static std::atomic<bool>& Armed() {
    static std::atomic<bool> armed{false};
    return armed;
  }
  static std::atomic<long>& Count() {
    static std::atomic<long> count{0};
    return count;
  }
  static void Note() {
    if (Armed().load(std::memory_order_relaxed)) Count().fetch_add(1, std::memory_order_relaxed);
  }

 private:
#ifdef VEXO_TEST_SANITIZER_HOOKS
  static void OnMalloc(const volatile void*, size_t) { Note(); }
  static void OnFree(const volatile void*) {}
#endif
};

}  // namespace vexo::test

#endif  // VEXO_TESTS_COMP_CORE_CORE_TEST_UTIL_H_
