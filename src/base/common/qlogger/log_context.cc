/*
 * Holds the logging library's process-wide settings: an optional clock that replaces the system
 * clocks for record stamps and sleeps, the thread-context provider and the error handler, and the
 * stderr path of debugger output. The provider and handler are kept as shared pointers in a
 * never-destroyed Hooks object behind one mutex. Readers copy the pointer under the lock and call
 * the function after releasing it. A setter running meanwhile therefore never waits for a slow
 * provider or handler, and the old function stays alive while a reader is still using it.
 */
#include "base/common/qlogger/log_context.h"

#include <spdlog/details/os.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/common/qlogger/log_record.h"
#include "platform/clock.h"

namespace qlogger {
namespace {

// Process-wide state is never destroyed: worker threads of loggers that live
// until the process ends may still use it while static destructors run.
struct Hooks {
  std::mutex mutex;
  std::shared_ptr<const ThreadLogContextProvider> provider;
  std::shared_ptr<const LoggerErrorHandler> error_handler;
  std::mutex debugger_output_mutex;
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks;
  return *hooks;
}

}  // namespace

namespace {
std::atomic<vexo::platform::Clock*> g_clock{nullptr};
}  // namespace

void SetLogClock(vexo::platform::Clock* clock) { g_clock.store(clock); }

int64_t WallTimeNow() {
  if (vexo::platform::Clock* clock = g_clock.load(std::memory_order_relaxed)) {
    // WallTimeUs gives microseconds; multiplying by 10 turns them into the 100 ns units of
    // wall_time, e.g. 1,500 us becomes 15,000.
    return clock->WallTimeUs() * 10;
  }
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyTimeNow() {
  if (vexo::platform::Clock* clock = g_clock.load(std::memory_order_relaxed)) {
    // Milliseconds to ns: a reading of 7 ms yields 7,000,000, so an installed clock stamps at only
    // 1 ms resolution.
    return static_cast<int64_t>(clock->MonotonicMs()) * 1000000;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepForMs(uint64_t ms) {
  vexo::platform::Clock* clock = g_clock.load(std::memory_order_relaxed);
  (clock != nullptr ? *clock : vexo::platform::SystemClock()).SleepMs(ms);
}

uint32_t CurrentThreadId() {
  // Computed on the thread's first call and reused on every later call.
  thread_local const uint32_t id = static_cast<uint32_t>(spdlog::details::os::_thread_id());
  return id;
}

const std::string& GetThreadLogContext() {
  thread_local std::string context;
  if (context.empty()) {
    std::shared_ptr<const ThreadLogContextProvider> provider;
    {
      Hooks& hooks = GetHooks();
      std::lock_guard<std::mutex> lock(hooks.mutex);
      provider = hooks.provider;
    }
    if (provider && *provider) {
      std::string answer = (*provider)();
      if (!answer.empty()) context = std::move(answer);
    }
  }
  return context;
}

void SetThreadLogContextProvider(ThreadLogContextProvider provider) {
  auto shared = std::make_shared<const ThreadLogContextProvider>(std::move(provider));
  Hooks& hooks = GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  hooks.provider = std::move(shared);
}

void ReportLoggerError(const std::string& text) {
  std::shared_ptr<const LoggerErrorHandler> handler;
  {
    Hooks& hooks = GetHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    handler = hooks.error_handler;
  }
  if (handler && *handler) (*handler)(text);
}

void SetLoggerErrorHandler(LoggerErrorHandler handler) {
  auto shared = std::make_shared<const LoggerErrorHandler>(std::move(handler));
  Hooks& hooks = GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  hooks.error_handler = std::move(shared);
}

bool DebuggerOutputEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VEXO_LOG_DEBUG_OUTPUT");
    // An empty value or exactly "0" disables the output; any other text enables it, "00" included.
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
  }();
  return enabled;
}

void WriteDebuggerOutput(std::string_view text) {
  if (!DebuggerOutputEnabled() || text.empty()) return;
  Hooks& hooks = GetHooks();
  // This mutex is separate from the hooks mutex, so a slow stderr write never holds up provider or
  // handler lookups; concurrent callers write one after another.
  std::lock_guard<std::mutex> lock(hooks.debugger_output_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace qlogger
