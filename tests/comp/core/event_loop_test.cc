/*
 * Tests the event loop's sizing and dispatch. Capacity is one more than the requested count, or 5
 * for a zero or negative count; one entry exists from construction, and AddEvent returns null once
 * the capacity is full. Each set event runs its handler on the loop thread, never two at once,
 * once per pending event however often it was set, lowest entry first.
 */
#include "comp/core/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/runtime_test_util.h"

namespace {

using AVE::CEventLoop;
using vexo::test::WaitUntil;

TEST(EngineEventLoopTest, CapacityAndTheEleventhEvent) {
  const struct {
    int n;
    int capacity;
  } cases[] = {{0, 5}, {-3, 5}, {1, 2}, {10, 11}};
  for (const auto& c : cases) {
    CEventLoop loop(c.n);
    EXPECT_EQ(loop.Capacity(), c.capacity) << c.n;
    EXPECT_EQ(loop.Count(), 1);
  }
  CEventLoop loop(10);
  // Ten events fill the capacity of 11 next to the entry present from construction.
  for (int i = 0; i < 10; ++i) ASSERT_NE(loop.AddEvent(nullptr, nullptr), nullptr) << i;
  EXPECT_EQ(loop.AddEvent(nullptr, nullptr), nullptr);
  EXPECT_EQ(loop.Count(), 11);
}

struct Log {
  std::mutex mutex;
  std::vector<int> runs;
  std::atomic<int> in_handler{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> hold{false};
};

struct Handler {
  Log* log;
  int id;
  // Counts concurrent entries to detect overlap, and spins while hold is set so the loop stays
  // busy.
  static void Run(void* context, CEventLoop::Entry* entry) {
    auto* h = static_cast<Handler*>(context);
    EXPECT_EQ(entry->context, context);
    if (h->log->in_handler.fetch_add(1) != 0) h->log->overlap = true;
    while (h->log->hold.load()) {
    }
    {
      std::lock_guard<std::mutex> lock(h->log->mutex);
      h->log->runs.push_back(h->id);
    }
    h->log->in_handler--;
  }
};

TEST(EngineEventLoopTest, EachSetRunsItsHandlerOnceLowestFirst) {
  Log log;
  Handler handlers[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
  CEventLoop loop(3);
  CEventLoop::Entry* entries[3];
  for (int i = 0; i < 3; ++i) entries[i] = loop.AddEvent(&Handler::Run, &handlers[i]);
  ASSERT_EQ(loop.Start("event_loop_test"), 0);

  // Held in handler 1 while events 3, 2 (twice) and 3 again are set.
  log.hold = true;
  entries[0]->Set();
  // Handler 1 has started and is held, so the following sets stay pending.
  ASSERT_TRUE(WaitUntil([&] { return log.in_handler.load() == 1; }));
  entries[2]->Set();
  entries[1]->Set();
  entries[1]->Set();
  entries[2]->Set();
  log.hold = false;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.runs.size() == 3;
  }));
  loop.Stop();
  EXPECT_EQ(log.runs, std::vector<int>({1, 2, 3}));  // one run each, lowest first
  EXPECT_FALSE(log.overlap.load());
}

}  // namespace
