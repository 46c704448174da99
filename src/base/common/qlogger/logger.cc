/*
 * Builds log records from caller writes and hands them to sinks, either directly through SinkNow
 * or, in queued_logger, by copying each record into a worker-queue entry that HandleEntry later
 * passes to SinkNow. Writes go from Log to SinkItWithTags or SinkIt, which queued_logger overrides
 * to post instead of sinking. Flush and file-setting requests travel the same queue, so they take
 * effect in posting order. Sink calls and public entry points run inside Guarded, so exceptions
 * become ReportLoggerError calls.
 */
#include "base/common/qlogger/logger.h"

#include <exception>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logbuffer.h"
#include "base/common/qlogger/qfmt.h"

namespace qlogger {
namespace {

template <typename Action>
void Guarded(Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    ReportLoggerError(e.what());
  } catch (...) {
    ReportLoggerError("Unknown exception in logger");
  }
}

}  // namespace

logger::logger(std::vector<std::shared_ptr<sink>> sinks)
    : sinks_(std::move(sinks)), start_time_(SteadyTimeNow()) {
  // Whole milliseconds of the steady start time, e.g. 5,123,456,789 ns gives "5123".
  start_text_ = std::to_string(start_time_ / 1000000);
}

logger::~logger() = default;

void logger::SetLevel(int level) { level_.exchange(level); }

int logger::GetLevel() const { return level_.load(); }

void logger::SetFlushLevel(int level) { flush_level_.exchange(level); }

int logger::GetFlushLevel() const { return flush_level_.load(); }

void logger::SetHeaderInfo(std::string text) {
  for (const auto& s : sinks_) s->SetHeaderInfo(text);
}

void logger::SetScrambleKey(std::string key) {
  for (const auto& s : sinks_) s->SetScrambleKey(key);
}

void logger::SetThrottleIntervalMs(int64_t interval_ms) { throttle_interval_ms_ = interval_ms; }

void logger::SetSinkCallback(std::function<void()> callback) {
  for (const auto& s : sinks_) s->SetCallback(callback);
}

void logger::MakeRecord(log_record& record, int level, const char* module, int line,
                        std::string_view text) const {
  record.level = level;
  record.wall_time = WallTimeNow();
  record.steady_time = SteadyTimeNow();
  record.thread_id = CurrentThreadId();
  record.line = line;
  record.module = module != nullptr ? module : "";
  record.text = text;
  record.logger_start = start_time_;
}

void logger::Log(const LogTags& tags, int level, const char* module, int line,
                 std::string_view text) {
  // The level test runs before any record is built, so a filtered line costs only one atomic load.
  if (level < level_.load(std::memory_order_relaxed)) return;
  Guarded([&] {
    log_record record;
    MakeRecord(record, level, module, line, text);
    record.source_file = __FILE__;
    SinkItWithTags(record, tags);
  });
}

void logger::LogRaw(int level, std::string_view text) {
  if (level < level_.load(std::memory_order_relaxed)) return;
  Guarded([&] {
    log_record record;
    MakeRecord(record, level, "", 0, text);
    record.raw = 1;
    SinkIt(record);
  });
}

void logger::LogThrottled(const std::string& key, const LogTags& tags, int level,
                          const char* module, int line, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(throttle_mutex_);
    // try_emplace inserts 0 for an unseen key and leaves an existing time untouched.
    auto it = throttle_table_.try_emplace(key, 0).first;
    const int64_t now = SteadyTimeNow();
    // A key's first line is always written: its last time of 0 means "never",
    // whatever the steady clock read since boot.
    if (it->second != 0 && (now - it->second) / 1000000 <= throttle_interval_ms_.load()) return;
    it->second = now;
  }
  LogTags marked = tags;
  marked.emplace_back("*");
  Log(marked, level, module, line, text);
}

void logger::ReplayBuffered(const std::shared_ptr<logbuffer>& buffer, size_t count) {
  if (!buffer) return;
  Guarded([&] {
    std::vector<stored_record> records = buffer->Take(count);
    for (stored_record& stored : records) {
      // Points the record's view at the text in the stored copy, which lives in records until the
      // loop ends; SinkIt bypasses Log and therefore skips the level test.
      stored.record.text = stored.text;
      SinkIt(stored.record);
    }
  });
}

void logger::Flush() {
  Guarded([&] { FlushSinks(); });
}

void logger::SinkIt(log_record& record) { SinkNow(record); }

void logger::SinkItWithTags(log_record& record, const LogTags& tags) {
  record.tags = tags;
  SinkIt(record);
}

void logger::FlushSinks() { FlushSinksNow(); }

void logger::FlushSinksNow() {
  for (const auto& s : sinks_) Guarded([&] { s->Flush(); });
}

void logger::SinkNow(log_record& record) {
  for (const auto& s : sinks_) {
    // Each sink is guarded on its own, so a sink that throws does not keep the record from the
    // others.
    if (s->ShouldLog(record.level)) Guarded([&] { s->Log(record); });
  }
  const int flush_level = flush_level_.load(std::memory_order_relaxed);
  // With the default flush level kOff no record triggers a flush: only level 5 reaches that
  // threshold, and level 5 is excluded.
  if (record.level >= flush_level && record.level != level::kOff) FlushSinksNow();
}

void logger::HandleEntry(queue_entry& entry) {
  switch (entry.kind) {
    case LogRecordKind::kLog:
      // PostRecord leaves logger_start at 0; it is filled here, on the worker.
      entry.record.logger_start = start_time_;
      SinkNow(entry.record);
      break;
    case LogRecordKind::kFlush:
      FlushSinksNow();
      break;
    case LogRecordKind::kSetFileName:
      // An empty name is ignored, and below, limits are ignored when either value is 0.
      if (!entry.file_name.empty()) {
        for (const auto& s : sinks_) Guarded([&] { s->SetFileName(entry.file_name); });
      }
      break;
    case LogRecordKind::kSetFileLimits:
      if (entry.max_size != 0 && entry.max_files != 0) {
        for (const auto& s : sinks_) {
          Guarded([&] { s->SetFileLimits(entry.max_size, entry.max_files); });
        }
      }
      break;
    default:
      break;
  }
}

queued_logger::queued_logger(std::vector<std::shared_ptr<sink>> sinks,
                             std::shared_ptr<worker_queue> queue, int overflow_policy)
    : logger(std::move(sinks)), overflow_policy_(overflow_policy), queue_(std::move(queue)) {
  PostHeaderLine("begin", "");
}

queued_logger::~queued_logger() {
  // The worker must finish every entry of this logger while the logger is
  // still whole, even when someone else keeps the queue alive.
  std::promise<void> done;
  // The promise lives in this frame, so returning before the worker sets it would leave the worker
  // a dangling pointer. The wait prevents that, and the entry is posted with the blocking policy
  // whatever overflow_policy_ is.
  queue_->Post(kPolicyBlock, [&](queue_entry& slot) {
    slot.kind = LogRecordKind::kBarrier;
    slot.owner = nullptr;
    slot.barrier = &done;
  });
  done.get_future().wait();
  queue_.reset();
}

void queued_logger::PostHeaderLine(const char* what, const std::string& suffix) {
  const std::string text =
      qfmt::format("****************** {} {} ****************** ({} = {}){}", "vexolog", what,
                   "logger_init_steadytime", start_text(), suffix);
  log_record record;
  MakeRecord(record, level::kInfo, "", 0, text);
  PostRecord(record, record.tags, overflow_policy_);
}

void queued_logger::SetHeaderInfo(std::string text) {
  const std::string header =
      qfmt::format("****************** {} {} ****************** ({} = {}):{}", "vexolog",
                   "headinfo", "logger_init_steadytime", start_text(), text);
  // The base stores the framed text in every sink; the same text is also posted now as an ordinary
  // info line.
  logger::SetHeaderInfo(header);
  Guarded([&] {
    log_record record;
    MakeRecord(record, level::kInfo, "", 0, header);
    PostRecord(record, record.tags, overflow_policy_);
  });
}

void queued_logger::SetFileName(std::string name) {
  Guarded([&] {
    // File settings always use the blocking policy, unlike lines and flushes, which use
    // overflow_policy_.
    queue_->Post(kPolicyBlock, [&](queue_entry& slot) {
      slot.kind = LogRecordKind::kSetFileName;
      slot.owner = this;
      slot.file_name = name;
    });
  });
}

void queued_logger::SetFileLimits(uint64_t max_size, uint64_t max_files) {
  Guarded([&] {
    queue_->Post(kPolicyBlock, [&](queue_entry& slot) {
      slot.kind = LogRecordKind::kSetFileLimits;
      slot.owner = this;
      slot.max_size = max_size;
      slot.max_files = max_files;
    });
  });
}

void queued_logger::SinkIt(log_record& record) {
  PostRecord(record, record.tags, overflow_policy_);
}

void queued_logger::SinkItWithTags(log_record& record, const LogTags& tags) {
  PostRecord(record, tags, overflow_policy_);
}

void queued_logger::FlushSinks() {
  queue_->Post(overflow_policy_, [&](queue_entry& slot) {
    slot.kind = LogRecordKind::kFlush;
    slot.owner = this;
  });
}

void queued_logger::PostRecord(const log_record& record, const LogTags& tags, int policy) {
  // Read before posting, so the provider runs outside the Post call.
  const std::string& context = GetThreadLogContext();
  queue_->Post(policy, [&](queue_entry& slot) {
    log_record& to = slot.record;
    to.level = record.level;
    to.wall_time = record.wall_time;
    to.steady_time = record.steady_time;
    to.thread_id = record.thread_id;
    to.tags = tags;
    to.source_file = record.source_file;
    to.line = record.line;
    to.module = record.module;
    to.raw = record.raw;
    to.thread_context = context;
    to.logger_start = 0;
    slot.text.clear();
    // The caller's text need not outlive this call, so its characters are copied into the entry
    // and the record's view is left empty.
    slot.text.append(record.text.data(), record.text.data() + record.text.size());
    to.text = {};
    slot.kind = LogRecordKind::kLog;
    slot.owner = this;
  });
}

std::shared_ptr<queued_logger> CreateMultiSinkLogger(std::vector<std::shared_ptr<sink>> sinks) {
  try {
    std::erase_if(sinks, [](const std::shared_ptr<sink>& s) { return !s; });
    auto queue = std::make_shared<worker_queue>(kDefaultQueueSize, 1);
    return std::make_shared<queued_logger>(std::move(sinks), std::move(queue), kPolicyBlock);
  } catch (...) {
    ReportLoggerError("nullptr @ multi_sink");
    return nullptr;
  }
}

}  // namespace qlogger
