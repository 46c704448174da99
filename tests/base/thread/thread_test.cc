// Threads, thread-local values, locks, events and reference counts.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/ref_count.h"
#include "base/thread/vexo_thread.h"
#include "gtest/gtest.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::ReportCapture;

TEST(ThreadLocal, ValuesArePerThreadAndUnsetKeysReadNull) {
  int mine = 1;
  ASSERT_EQ(SetThreadLocal(0x1234, &mine), 0);
  EXPECT_EQ(GetThreadLocal(0x1234), &mine);
  EXPECT_EQ(GetThreadLocal(0x7777), nullptr);  // never stored by anyone

  void* seen_elsewhere = &mine;
  int theirs = 2;
  void* theirs_seen = nullptr;
  std::thread other([&] {
    seen_elsewhere = GetThreadLocal(0x1234);  // stored only by the main thread
    SetThreadLocal(0x1234, &theirs);
    theirs_seen = GetThreadLocal(0x1234);
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(theirs_seen, &theirs);
  EXPECT_EQ(GetThreadLocal(0x1234), &mine);
}

TEST(ThreadName, KeepsTheFullNameAndGivesTheSystemFifteenBytes) {
  static const char kName[] = "a-rather-long-thread-name";
  std::string comm;
  const char* stored = nullptr;
  std::thread t([&] {
    EXPECT_EQ(SetThreadName(kName), 0);
    stored = GetThreadName();
    std::ifstream in("/proc/self/task/" + std::to_string(CurrentThreadId()) + "/comm");
    std::getline(in, comm);
  });
  t.join();
  EXPECT_EQ(stored, kName);  // kept by reference, not copied
  EXPECT_EQ(comm, std::string(kName, 15));
}

struct EntryProbe {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> thread_id{0};
  std::atomic<bool> had_record{false};
  int policy = -1;
};

void ProbeEntry(void* arg) {
  auto* probe = static_cast<EntryProbe*>(arg);
  probe->thread_id = CurrentThreadId();
  probe->had_record = GetThreadLocal(kThreadKeyRecord) != nullptr;
  probe->policy = sched_getscheduler(0);
  probe->runs++;
}

TEST(ThreadCreate, RunsTheEntryAtEveryPriority) {
  // Priority 0 below normal, 1 normal, anything else time critical. A refused
  // time-critical priority is reported and the thread still runs.
  for (int32_t priority : {0, 1, 2, 7, -3}) {
    SCOPED_TRACE(priority);
    ReportCapture reports;
    EntryProbe probe;
    ThreadRecord* record = ThreadCreate(&ProbeEntry, &probe, priority);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ThreadJoin(record, kWaitInfinite), 0);
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_NE(probe.thread_id.load(), CurrentThreadId());
    EXPECT_TRUE(probe.had_record.load());
    if (priority != 0 && priority != 1) {
      bool refused = reports.Contains("failed to config priority for new thread!");
      EXPECT_TRUE(refused || probe.policy == SCHED_FIFO);
    } else {
      EXPECT_FALSE(reports.Contains("failed to config priority"));
    }
  }
}

TEST(ThreadCreate, RefusesANullEntry) {
  ReportCapture reports;
  errno = 0;
  EXPECT_EQ(ThreadCreate(nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(errno, 22);
  EXPECT_TRUE(reports.Contains("[error ] thread("));
  EXPECT_TRUE(reports.Contains("thread create illegal argument!"));
}

void SleepyEntry(void* arg) {
  auto* release = static_cast<std::atomic<bool>*>(arg);
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ThreadJoin, NullRecordTimedOutJoinAndFinishedThread) {
  ReportCapture reports;
  errno = 0;
  EXPECT_EQ(ThreadJoin(nullptr, kWaitInfinite), 22);
  EXPECT_EQ(errno, 22);
  EXPECT_TRUE(reports.Contains("thread terminate illegal argument!"));

  // A join that times out returns; the thread frees its record when it ends
  // (the leak checker of the sanitizer build would catch a lost record).
  // Static: the thread outlives this test's frame once nobody joins it.
  static std::atomic<bool> release{false};
  ThreadRecord* sleepy = ThreadCreate(&SleepyEntry, &release, 1);
  ASSERT_NE(sleepy, nullptr);
  EXPECT_EQ(ThreadJoin(sleepy, 5), 0);
  release = true;

  EntryProbe probe;
  ThreadRecord* quick = ThreadCreate(&ProbeEntry, &probe, 1);
  ASSERT_TRUE(vexo::test::WaitUntil([&] { return probe.runs.load() == 1; }));
  EXPECT_EQ(ThreadJoin(quick, kWaitInfinite), 0);
}

TEST(Lock, IsRecursiveAndRefusesNull) {
  VexoLock lock;
  ASSERT_EQ(LockInit(&lock), &lock);
  EXPECT_EQ(LockEnter(&lock), 0);
  EXPECT_EQ(LockEnter(&lock), 0);  // re-entry by the owner
  bool other_got_it = true;
  std::thread other([&] {
    other_got_it = lock.TryLock();
    if (other_got_it) lock.Unlock();
  });
  other.join();
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(LockLeave(&lock), 0);
  EXPECT_EQ(LockLeave(&lock), 0);
  EXPECT_EQ(LockDestroy(&lock), 0);

  ReportCapture reports;
  struct Case {
    int (*fn)(VexoLock*);
    const char* text;
  };
  for (const Case& c :
       {Case{&LockEnter, "lock illegal argument!"}, Case{&LockLeave, "unlock illegal argument!"},
        Case{&LockDestroy, "destroy illegal argument!"}}) {
    errno = 0;
    EXPECT_EQ(c.fn(nullptr), 9) << c.text;
    EXPECT_EQ(errno, 9) << c.text;
    EXPECT_TRUE(reports.Contains(std::string("lock(")) && reports.Contains(c.text)) << c.text;
  }
}

TEST(Event, ManualAndAutoResetStates) {
  struct Case {
    bool manual;
    bool initially;
    int32_t timeout;
    int first;
    int second;
  };
  // A manual-reset event stays signalled; an auto-reset one lets one wait
  // through; an unsignalled event with time-out 0 answers 9 at once.
  for (const Case& c : {Case{true, true, 0, 0, 0}, Case{false, true, 0, 0, 9},
                        Case{true, false, 0, 9, 9}, Case{false, false, 1, 9, 9}}) {
    SCOPED_TRACE(testing::Message() << c.manual << c.initially);
    EventHandle e = EventCreate(c.manual, c.initially);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(EventWait(e, c.timeout), c.first);
    EXPECT_EQ(EventWait(e, 0), c.second);
    EXPECT_EQ(EventDestroy(e), 0);
  }
}

TEST(Event, SetFromAnotherThreadReleasesAnUnlimitedWait) {
  EventHandle e = EventCreate(false, false);
  std::thread setter([e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EventSet(e);
  });
  EXPECT_EQ(EventWait(e, -1), 0);
  setter.join();
  EventDestroy(e);

  ReportCapture reports;
  EXPECT_EQ(EventSet(nullptr), 9);
  EXPECT_EQ(EventWait(nullptr, 0), 9);
  EXPECT_EQ(EventDestroy(nullptr), 9);
  EXPECT_TRUE(reports.Contains("event("));
  EXPECT_TRUE(reports.Contains("signal illegal argument!"));
  EXPECT_TRUE(reports.Contains("destroy illegal argument!"));
}

// Spins on `done` tightly for a while, then yields, so that two spinning
// threads that share one core (a loaded machine) hand over at once instead
// of each burning its time slice.
template <typename Done>
void SpinUntil(Done done) {
  for (int spins = 0; !done(); ++spins) {
    if (spins > 20000) std::this_thread::yield();
  }
}

TEST(Event, WaiterMayDestroyTheEventAsSoonAsItSeesItSignalled) {
  // As with a Windows handle, the thread that saw the event signalled may
  // close it at once, while the setter is still inside EventSet. The waiter
  // polls so that it destroys the event the moment it is signalled; a Set
  // that touches the event after releasing its lock then reads freed memory.
  // ThreadSanitizer reports that in any single round (the late access is not
  // ordered before the destruction); AddressSanitizer needs the two to
  // overlap in time, which a few thousand rounds bring about.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 200;
#else
  constexpr int kRounds = 5000;
#endif
  std::atomic<EventHandle> handed{nullptr};
  std::atomic<int> sets{0};
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) {
      EventHandle e;
      SpinUntil([&] { return (e = handed.exchange(nullptr)) != nullptr; });
      EventSet(e);
      sets++;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EventHandle e = EventCreate(i % 2 == 0, false);
    handed = e;
    SpinUntil([&] { return EventWait(e, 0) == 0; });
    EventDestroy(e);
    SpinUntil([&] { return sets.load() > i; });
  }
  setter.join();
}

class Counted : public CRefCount {
 public:
  explicit Counted(int* deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }

 private:
  int* deleted_;
};

class CountedSafe : public CRefCountSafe {
 public:
  explicit CountedSafe(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~CountedSafe() override { ++*deleted_; }

 private:
  std::atomic<int>* deleted_;
};

TEST(RefCount, LastReleaseDeletes) {
  int deleted = 0;
  auto* obj = new Counted(&deleted);
  EXPECT_EQ(obj->AddRef(), 2);
  EXPECT_TRUE(obj->IsValid());
  EXPECT_EQ(obj->GetObject(), obj);
  EXPECT_FALSE(obj->Release());
  EXPECT_EQ(deleted, 0);
  EXPECT_TRUE(obj->Release());
  EXPECT_EQ(deleted, 1);
}

TEST(RefCount, SafeCountsSurviveConcurrentUse) {
  std::atomic<int> deleted{0};
  auto* obj = new CountedSafe(&deleted);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([obj] {
      for (int i = 0; i < 10000; ++i) {
        obj->AddRef();
        obj->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_TRUE(obj->Release());
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
