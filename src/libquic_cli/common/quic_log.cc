/*
 * Holds the log settings in three atomics. QLOG tests the level with QuicLogEnabled before
 * building anything. A QuicLogMessage collects the stream, and its destructor formats one line and
 * hands it to the callback, or otherwise to standard error.
 */
#include "libquic_cli/common/quic_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace quic {
namespace {

// INFO by default, so verbose lines are hidden.
std::atomic<int> g_level{QUIC_LOG_INFO};
std::atomic<uint32_t> g_items{0};
std::atomic<QuicLogCallback> g_callback{nullptr};

const char* LevelName(int level, char* buffer, size_t size) {
  switch (level) {
    case QUIC_LOG_INFO:
      return "INFO";
    case QUIC_LOG_WARNING:
      return "WARNING";
    case QUIC_LOG_ERROR:
      return "ERROR";
    case QUIC_LOG_FATAL:
      return "FATAL";
    default:
      break;
  }
  // Verbose names are written into the caller's buffer: -2 gives "VERBOSE2". Positive unknown
  // levels give "UNKNOWN".
  if (level < 0) {
    std::snprintf(buffer, size, "VERBOSE%d", -level);
    return buffer;
  }
  return "UNKNOWN";
}

}  // namespace

void SetQuicLogLevel(int level) {
  // Clamped to FATAL so that failed checks always print; 7 is stored as 3.
  g_level.store(std::min(level, static_cast<int>(QUIC_LOG_FATAL)));
}

void SetQuicLogItems(uint32_t items) {
  // Bits other than the three items are dropped.
  g_items.store(items & (kQuicLogItemProcessId | kQuicLogItemThreadId | kQuicLogItemTimeStamp));
}

void SetQuicLogCallback(QuicLogCallback callback) { g_callback.store(callback); }

int GetQuicLogLevel() { return g_level.load(std::memory_order_relaxed); }

// Relaxed loads: the settings are meant to be fixed before contexts run.
bool QuicLogEnabled(int level) { return level >= g_level.load(std::memory_order_relaxed); }

std::string FormatQuicLogLine(int level, std::string_view message, uint32_t items, long pid,
                              long tid, const std::tm& t, int millis) {
  std::string line = "[";
  char buffer[64];
  if (items & kQuicLogItemProcessId) {
    line += std::to_string(pid);
    line += ':';
  }
  if (items & kQuicLogItemThreadId) {
    line += std::to_string(tid);
    line += ':';
  }
  if (items & kQuicLogItemTimeStamp) {
    // tm_mon counts from 0. 5 March 14:07:09.042 gives "0305/140709.042:".
    std::snprintf(buffer, sizeof(buffer), "%02d%02d/%02d%02d%02d.%03d:", t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, millis);
    line += buffer;
  }
  // Reuses buffer; the time stamp was already copied into line.
  line += LevelName(level, buffer, sizeof(buffer));
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void EmitQuicLog(int level, std::string_view message) {
  const uint32_t items = g_items.load(std::memory_order_relaxed);
  std::tm local_time{};
  int millis = 0;
  // Wall-clock time is read only when the time stamp item is on.
  if (items & kQuicLogItemTimeStamp) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    localtime_r(&now.tv_sec, &local_time);
    millis = static_cast<int>(now.tv_nsec / 1000000);
  }
  const std::string line =
      FormatQuicLogLine(level, message, items, static_cast<long>(getpid()),
                        static_cast<long>(syscall(SYS_gettid)), local_time, millis);
  // A callback replaces standard error entirely and gets the line with its trailing newline.
  if (QuicLogCallback callback = g_callback.load()) {
    callback(level, line.c_str());
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Emitting on destruction makes one whole streamed QLOG expression become one line.
QuicLogMessage::~QuicLogMessage() { EmitQuicLog(level_, stream_.str()); }

}  // namespace quic
