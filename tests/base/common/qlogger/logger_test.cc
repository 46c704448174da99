/*
 * Exercises queued_logger end to end through capture_sink. It covers the begin line a logger
 * writes first, logger and sink level filters, flush levels, per-key throttling, raw lines, header
 * info, failing sinks, thread context names, ordering under concurrent writers, the blocking and
 * overwrite queue policies, and the log buffer with its replay. Most tests build a Fixture, log,
 * then Drain. Drain destroys the logger, so the worker has written everything queued before the
 * lines are read. The first drained line is the begin line unless a sink level filters it.
 */
#include "base/common/qlogger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/common/qlogger/capture_sink.h"
#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logbuffer.h"
#include "base/common/qlogger/simple_sinks.h"

namespace qlogger {
namespace {

using qlogger_test::capture_sink;
using qlogger_test::ParsedLine;
using qlogger_test::ParseLine;
using qlogger_test::WaitUntil;

struct Fixture {
  std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>();
  std::shared_ptr<queued_logger> logger = CreateMultiSinkLogger({sink});
  // Destroys the logger, which lets the worker write everything queued.
  std::vector<std::string> Drain() {
    // Resetting the fixture's only pointer to the logger is what makes this wait for the worker to
    // finish writing.
    logger.reset();
    return sink->Lines();
  }
};

TEST(LoggerTest, BeginLineOpensEveryLog) {
  Fixture f;
  const std::string start = f.logger->start_text();
  auto lines = f.Drain();
  ASSERT_EQ(lines.size(), 1u);
  ParsedLine p;
  ASSERT_TRUE(ParseLine(lines[0], &p)) << lines[0];
  // The begin record is made right after the start time is read; a loaded
  // machine may put a millisecond or more between the two.
  EXPECT_GE(p.elapsed, 0);
  EXPECT_LT(p.elapsed, 5000);
  EXPECT_EQ(p.level, 'I');
  EXPECT_EQ(p.source, ":");
  EXPECT_TRUE(p.tags.empty());
  EXPECT_EQ(p.text,
            "****************** vexolog begin ****************** (logger_init_steadytime = " +
                start + ")");
}

TEST(LoggerTest, LevelFilterAndSetLevel) {
  Fixture f;
  // The default logger level is above debug, so this line is dropped; the one after SetLevel is
  // kept.
  f.logger->Log({}, level::kDebug, "M", 1, "dropped");
  f.logger->SetLevel(level::kDebug);
  f.logger->Log({}, level::kDebug, "M", 2, "kept");
  auto lines = f.Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("][D]["), std::string::npos);
  EXPECT_NE(lines[1].find("[M:2]:kept\n"), std::string::npos);
}

TEST(LoggerTest, SinkLevelFiltersWhatTheLoggerLetsThrough) {
  auto sink = std::make_shared<capture_sink>();
  sink->SetLevel(level::kWarn);
  auto logger = CreateMultiSinkLogger({sink});  // the info begin line is filtered
  logger->Log({}, level::kInfo, "M", 3, "below the sink");
  logger->Log({}, level::kError, "M", 4, "error");
  logger.reset();
  auto lines = sink->Lines();
  // The warn sink filters both the info begin line and the info message, so only the error passes.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("][E]["), std::string::npos);
}

TEST(LoggerTest, FlushLevel) {
  struct Case {
    int flush_level;
    int line_level;
    int flushes;
  };
  // Levels are letter indices D0 I1 W2 E3 C4 O5. A line flushes when its level is at least the
  // flush level, so flush level 1 flushes levels 1, 2 and 3 but not 0, and flush level 5 flushes
  // neither 3 nor 4.
  const Case cases[] = {{1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {1, 0, 0}, {5, 3, 0}, {5, 4, 0}};
  for (const Case& c : cases) {
    Fixture f;
    // Lowers the logger level so that the level-0 case line is not filtered before the flush
    // check.
    f.logger->SetLevel(level::kDebug);
    // The worker reads the flush level after it wrote a line, so the begin
    // line may or may not see the new level: count only flushes after it.
    ASSERT_TRUE(WaitUntil([&] { return f.sink->LineCount() == 1; }));
    f.logger->SetFlushLevel(c.flush_level);
    f.logger->Log({}, c.line_level, "M", 1, "x");
    f.Drain();
    EXPECT_EQ(f.sink->FlushesAfter(1), c.flushes) << c.flush_level << " " << c.line_level;
  }
}

TEST(LoggerTest, ThrottledLines) {
  Fixture f;
  // An interval longer than the time since boot: a new key's first line is
  // still written.
  f.logger->SetThrottleIntervalMs(std::numeric_limits<int64_t>::max());
  f.logger->LogThrottled("k1", {"net"}, level::kInfo, "M", 1, "first");
  f.logger->LogThrottled("k1", {"net"}, level::kInfo, "M", 1, "held back");
  f.logger->LogThrottled("k2", {}, level::kInfo, "M", 1, "other key");
  // A held-back key restarts once the interval has passed; a negative interval
  // lets every line through.
  f.logger->SetThrottleIntervalMs(-1);
  f.logger->LogThrottled("k1", {"net"}, level::kInfo, "M", 1, "again");
  auto lines = f.Drain();
  // Begin, first, other key and again: the second k1 line is held back.
  ASSERT_EQ(lines.size(), 4u);
  // Throttled lines gain a [*] tag after their own tags.
  EXPECT_NE(lines[1].find("[M:1][net][*]:first\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[M:1][*]:other key\n"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("[net][*]:again\n"), std::string::npos) << lines[3];
}

TEST(LoggerTest, ThrottledLineBelowLevelStillStartsAnInterval) {
  Fixture f;
  f.logger->SetThrottleIntervalMs(60000);
  // This debug line is dropped by the level but still opens k's interval, so the error line after
  // it is held back.
  f.logger->LogThrottled("k", {}, level::kDebug, "M", 1, "below level");
  f.logger->LogThrottled("k", {}, level::kError, "M", 1, "held back");
  EXPECT_EQ(f.Drain().size(), 1u);
}

TEST(LoggerTest, ThrottleIntervalPassing) {
  // Declared before Fixture, so the logger is destroyed before the clock it reads.
  qlogger_test::ScopedLogClock clock;
  Fixture f;
  f.logger->SetThrottleIntervalMs(20);
  f.logger->LogThrottled("k", {}, level::kInfo, "M", 1, "one");
  f.logger->LogThrottled("k", {}, level::kInfo, "M", 1, "held");
  clock.Advance(20);
  // Exactly 20 ms after the first line is still within the interval; only 21 ms lets a line
  // through.
  f.logger->LogThrottled("k", {}, level::kInfo, "M", 1, "held at the interval");
  clock.Advance(1);
  f.logger->LogThrottled("k", {}, level::kInfo, "M", 1, "two");
  auto lines = f.Drain();
  // Begin, one and two.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find(":two\n"), std::string::npos);
}

TEST(LoggerTest, RawLineHasNoPrefix) {
  Fixture f;
  f.logger->LogRaw(level::kInfo, "raw text");
  EXPECT_EQ(f.Drain().back(), "raw text\n");
}

// A sink that throws on every line.
class throwing_sink : public sink {
 public:
  // Chooses between throwing a std::exception and throwing an int, which lead to different report
  // texts.
  bool std_exception = true;

 protected:
  void WriteRecord(const log_record&) override {
    if (std_exception) throw std::runtime_error("sink broke");
    throw 42;
  }
  void FlushOutput() override {}
};

TEST(LoggerTest, FailingSinkDoesNotStopOthers) {
  std::mutex mu;
  std::vector<std::string> reports;
  // Collects every failure report; reports is read only after the logger is destroyed and the
  // handler cleared.
  SetLoggerErrorHandler([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(text);
  });
  auto bad = std::make_shared<throwing_sink>();
  auto bad2 = std::make_shared<throwing_sink>();
  bad2->std_exception = false;
  auto good = std::make_shared<capture_sink>();
  auto logger = CreateMultiSinkLogger({bad, bad2, good});
  for (int i = 0; i < 3; ++i) logger->Log({}, level::kInfo, "M", 1, "line");
  logger.reset();
  SetLoggerErrorHandler(nullptr);
  // The begin line plus three: the throwing sinks listed before it do not stop the good sink.
  EXPECT_EQ(good->LineCount(), 4u);
  std::lock_guard<std::mutex> lock(mu);
  // Two failing sinks times four records each; the first record's two reports come in sink order.
  ASSERT_EQ(reports.size(), 8u);
  EXPECT_EQ(reports[0], "sink broke");
  EXPECT_EQ(reports[1], "Unknown exception in logger");
}

TEST(LoggerTest, FailingSinkWithoutHandlerIsSilent) {
  auto bad = std::make_shared<throwing_sink>();
  auto good = std::make_shared<capture_sink>();
  auto logger = CreateMultiSinkLogger({bad, good});
  logger->Log({}, level::kInfo, "M", 1, "line");
  logger.reset();
  // The begin line plus one, with no handler set and no exception escaping to the test.
  EXPECT_EQ(good->LineCount(), 2u);
}

TEST(LoggerTest, HeaderInfoIsStoredInSinksAndPostedOnce) {
  Fixture f;
  f.logger->SetHeaderInfo(R"({"sdk":"1"})");
  const std::string expected =
      "****************** vexolog headinfo ****************** (logger_init_steadytime = " +
      f.logger->start_text() + R"():{"sdk":"1"})";
  // The header text is in the sink as soon as SetHeaderInfo returns, before the drain.
  EXPECT_EQ(f.sink->GetHeaderInfo(), expected);
  auto lines = f.Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("[I]"), std::string::npos);
  // Posted as an info line with no module, "[:]", and written exactly once.
  EXPECT_NE(lines[1].find("[:]:" + expected + "\n"), std::string::npos) << lines[1];
}

TEST(LoggerTest, ManyThreadsEveryLineInOrderAndWellFormed) {
  constexpr int kThreads = 4;
  constexpr int kLines = 10000;
  SetThreadLogContextProvider([] {
    // An empty thread_local name keeps the context field empty on every worker thread.
    thread_local std::string name;
    return name;
  });
  Fixture f;
  std::vector<std::thread> threads;
  std::vector<uint32_t> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's own id, later compared with the tid field of its lines.
      ids[t] = CurrentThreadId();
      const LogTags tags = {"w", std::to_string(t)};
      for (int i = 0; i < kLines; ++i) {
        f.logger->Log(i % 2 ? tags : LogTags{}, level::kWarn, "Worker", i % 3 == 0 ? 0 : 100 + t,
                      "thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = f.Drain();
  SetThreadLogContextProvider(nullptr);
  // Nothing is lost: the begin line plus 40,000.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (size_t k = 1; k < lines.size(); ++k) {
    ParsedLine p;
    ASSERT_TRUE(ParseLine(lines[k], &p)) << lines[k];
    int t = -1, i = -1, used = 0;
    // %n confirms that the whole text matched, with nothing after the line number.
    ASSERT_EQ(std::sscanf(p.text.c_str(), "thread %d line %d%n", &t, &i, &used), 2) << p.text;
    ASSERT_EQ(static_cast<size_t>(used), p.text.size());
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may interleave, but each thread's own lines must keep their order.
    ASSERT_EQ(i, next[t]++) << "thread " << t << " out of order";
    EXPECT_EQ(p.level, 'W');
    EXPECT_EQ(p.context, "");
    EXPECT_EQ(p.tid, ids[t]);
    EXPECT_GE(p.elapsed, 0);
    EXPECT_EQ(p.source, i % 3 == 0 ? ":" : "Worker:" + std::to_string(100 + t));
    EXPECT_EQ(p.tags, i % 2 ? LogTags({"w", std::to_string(t)}) : LogTags{});
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(LoggerTest, ThreadContextComesFromTheProviderOnceNotEmpty) {
  SetThreadLogContextProvider([]() -> std::string {
    thread_local int calls = 0;
    // On each thread the first two calls return an empty string and later calls return "named".
    return ++calls < 3 ? "" : "named";  // the thread gets its name late
  });
  Fixture f;
  std::thread([&] {
    for (int i = 0; i < 4; ++i) f.logger->Log({}, level::kInfo, "M", 1, "x");
  }).join();
  auto lines = f.Drain();
  SetThreadLogContextProvider(nullptr);
  ASSERT_EQ(lines.size(), 5u);
  // The first two lines have an empty context; once the provider returns a name, later lines keep
  // it.
  EXPECT_NE(lines[1].find("][I][:"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("][I][:"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("][I][named:"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("][I][named:"), std::string::npos) << lines[4];
}

TEST(LoggerTest, FullQueueBlocksTheWriterUntilTheWorkerTakesOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  auto sink = std::make_shared<capture_sink>();
  // Holds the worker inside its first write, the begin line, until release is set.
  sink->on_write = [&](const log_record&) {
    std::unique_lock<std::mutex> lock(mu);
    if (!entered) {
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  };
  auto logger = CreateMultiSinkLogger({sink});
  {
    // The worker holds the begin line inside the blocked sink.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  // 8192 writes fill the queue and all return.
  for (int i = 1; i <= 8192; ++i) logger->Log({}, level::kInfo, "M", i, "fill");
  // Write 8193 waits.
  std::atomic<bool> returned{false};
  auto blocked = std::async(std::launch::async, [&] {
    logger->Log({}, level::kInfo, "M", 8193, "last");
    returned = true;
  });
  // 300 ms without returning counts as blocked.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(returned);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(returned);
  logger.reset();
  auto lines = sink->Lines();
  // The begin line plus all 8193: the blocked write was queued, not dropped.
  ASSERT_EQ(lines.size(), 8194u);
  EXPECT_NE(lines.back().find("[M:8193]:last"), std::string::npos);
}

TEST(LoggerTest, OverwritePolicyDropsTheOldest) {
  // Occupy the worker with an entry it waits on, then overfill.
  std::promise<void> go;
  auto go_future = go.get_future().share();
  auto sink = std::make_shared<capture_sink>();
  std::atomic<bool> first{true};
  sink->on_write = [&](const log_record&) {
    // Only the first write, the begin line, waits; later writes pass once go is set.
    if (first.exchange(false)) go_future.wait();
  };
  {
    auto q = std::make_shared<worker_queue>(4, 1);
    queued_logger logger({sink}, q, /*overflow_policy=*/1);
    // Waits until the worker has entered the begin line, so every later write lands in the queue.
    ASSERT_TRUE(WaitUntil([&] { return !first; }));
    for (int i = 0; i < 10; ++i) logger.Log({}, level::kInfo, "M", i + 1, "x");
    // Ten writes while the worker is held leave the newest four queued; the six older ones are
    // overwritten.
    EXPECT_EQ(q->OverrunCount(), 6u);
    // Released before the block ends, so the logger's destruction can drain the queue.
    go.set_value();
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 5u);  // begin + the newest 4
  EXPECT_NE(lines[1].find("[M:7]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find("[M:10]"), std::string::npos) << lines[4];
}

TEST(LogBufferTest, KeepsTheNewestRecordsOldestFirst) {
  // A buffer of 64 keeps records 36..99 out of 100.
  auto buffer = CreateLogBuffer(64);
  for (int i = 0; i < 100; ++i) buffer->Log({"t"}, level::kDebug, "Http", i, std::to_string(i));
  auto all = buffer->Take(0);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().text, "36");
  EXPECT_EQ(all.back().text, "99");
  EXPECT_EQ(all.front().record.line, 36);
  // Take(0) returns everything and empties the buffer.
  EXPECT_TRUE(buffer->Take(0).empty());

  for (int i = 0; i < 20; ++i) buffer->Log({}, level::kDebug, "Http", i, std::to_string(i));
  // Take(10) returns the newest ten, and the check after it shows the older ten were discarded
  // too.
  auto newest = buffer->Take(10);
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front().text, "10");
  EXPECT_EQ(newest.back().text, "19");
  EXPECT_TRUE(buffer->Take(0).empty());

  // A capacity of 0 keeps nothing.
  auto none = CreateLogBuffer(0);
  none->Log({}, level::kDebug, "Http", 1, "x");
  EXPECT_TRUE(none->Take(0).empty());
}

TEST(LogBufferTest, ReplayIgnoresLoggerLevelButNotSinkLevel) {
  Fixture f;
  f.sink->SetLevel(level::kInfo);  // the begin line (info) still passes
  f.logger->SetLevel(level::kError);
  auto buffer = CreateLogBuffer(64);
  buffer->Log({"curl"}, level::kDebug, "HttpClient", 12, "debug text");
  buffer->Log({}, level::kInfo, "HttpClient", 13, "info text");
  // Replay bypasses the logger's error level, but the info sink still drops the debug record,
  // which leaves the begin line plus the info record.
  f.logger->ReplayBuffered(buffer, 0);
  auto lines = f.Drain();
  ASSERT_EQ(lines.size(), 2u);
  ParsedLine p;
  ASSERT_TRUE(ParseLine(lines[1], &p)) << lines[1];
  EXPECT_EQ(p.level, 'I');
  EXPECT_EQ(p.source, "HttpClient:13");
  EXPECT_EQ(p.text, "info text");
}

}  // namespace
}  // namespace qlogger
