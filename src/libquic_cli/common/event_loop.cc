/*
 * Runs one libevent base on a worker thread. Start makes the stop pipe, whose handler drains one
 * byte and breaks the loop, then spawns the worker. Run records the worker's id, runs the start
 * hook, loops until broken, marks the loop stopped and runs the stop hook. Stop writes to the pipe
 * and joins the worker. Break breaks the base directly and leaves a flag, so the loop never starts
 * if the break comes first.
 */
#include "libquic_cli/common/event_loop.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "libquic_cli/common/quic_log.h"

namespace quic {
namespace {

// Debug messages and unknown severities become VERBOSE1, so they print only when the log level is
// -1 or lower.
void RouteLibeventLog(int severity, const char* message) {
  int level = QUIC_LOG_VERBOSE1;
  switch (severity) {
    case EVENT_LOG_MSG:
      level = QUIC_LOG_INFO;
      break;
    case EVENT_LOG_WARN:
      level = QUIC_LOG_WARNING;
      break;
    case EVENT_LOG_ERR:
      level = QUIC_LOG_ERROR;
      break;
    default:  // EVENT_LOG_DEBUG and anything else
      level = QUIC_LOG_VERBOSE1;
      break;
  }
  if (QuicLogEnabled(level)) {
    QuicLogMessage(level).stream() << "<libevent> " << (message != nullptr ? message : "");
  }
}

}  // namespace

void EnsureLibeventSetUp() {
  static std::once_flag once;
  // Thread support must be on before event_base_new for another thread's loopbreak to wake the
  // loop; call_once lets every constructor call this.
  std::call_once(once, [] {
    evthread_use_pthreads();
    event_set_log_callback(&RouteLibeventLog);
  });
}

EventLoop::EventLoop() {
  EnsureLibeventSetUp();
  base_ = event_base_new();
  if (base_ == nullptr) QLOG(ERROR) << "looper -- event_base_new failed, ctx: " << this;
}

EventLoop::~EventLoop() {
  Stop();
  stop_pipe_.Close();
  if (base_ != nullptr) event_base_free(base_);
}

int EventLoop::Start() {
  // A second Start makes no second pipe or thread.
  if (running_.load()) return 0;
  QLOG(INFO) << "looper -- start, ctx: " << this;
  if (base_ == nullptr) return -1;
  if (stop_pipe_.Create(base_, [this] {
        char byte;
        stop_pipe_.Read(&byte, 1);
        event_base_loopbreak(base_);
      }) != 0) {
    return -1;
  }
  // Cleared before the thread exists; clearing it afterwards could overwrite the true that a fast
  // worker stores when its loop ends.
  stopped_.store(false);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    QLOG(ERROR) << "looper -- create thread failed:" << e.code().value() << ", ctx: " << this;
    stopped_.store(true);
    return -1;
  }
  // Set only once the thread exists; on any failure it stays false, so Stop and the destructor do
  // nothing.
  running_.store(true);
  return 0;
}

void EventLoop::Run() {
  pthread_setname_np(pthread_self(), "quic main");
  thread_id_.store(std::this_thread::get_id());
  const long tid = static_cast<long>(syscall(SYS_gettid));
  QLOG(INFO) << "looper -- running, tid: " << tid << ", ctx: " << this;
  if (start_hook_) start_hook_();
  int result = 0;
  // A Break that lands before this point skips the loop entirely, and result stays 0.
  if (!break_requested_.load()) result = event_base_loop(base_, 0);
  QLOG(INFO) << "looper -- exit: " << result << ", tid: " << tid << ", ctx: " << this;
  // Stored before the stop hook, so the hook already sees the loop as stopped.
  stopped_.store(true);
  if (stop_hook_) stop_hook_();
}

void EventLoop::Stop() {
  if (!running_.load()) return;
  QLOG(INFO) << "looper -- stop, ctx: " << this;
  const char byte = 0;
  // The byte reaches the pipe handler on the worker, which breaks the loop; join then waits for
  // Run, stop hook included.
  stop_pipe_.Write(&byte, 1);
  if (thread_.joinable()) thread_.join();
  // Resets the id so IsOnLoopThread is false everywhere after the join.
  thread_id_.store(std::thread::id());
  running_.store(false);
}

void EventLoop::Break() {
  break_requested_.store(true);
  if (base_ != nullptr) event_base_loopbreak(base_);
}

bool EventLoop::IsOnLoopThread() const {
  // The id is recorded first thing on the worker, so hooks and callbacks see
  // it even before Start has marked the loop running.
  return thread_id_.load() == std::this_thread::get_id();
}

}  // namespace quic
