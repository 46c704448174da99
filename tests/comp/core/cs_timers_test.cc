/*
 * Drives CCSTimers under a manual clock. Each test arms callbacks, moves time by hand, and checks
 * which callbacks ran, in what order, with which code, and what wait RunDue returned. A callback
 * is a plain (context, function) pair. Cb makes a heap tag that pairs the shared Calls log with a
 * name, so every firing appends "name:code" to one list the tests compare whole. The RetryRe-arm
 * test uses RunDue's answer as a loop's next wait and uses the wake callback to cut that wait
 * short.
 */
#include "comp/core/cs_timers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/runtime_test_util.h"

namespace {

// Records (name, code) of every call.
struct Calls {
  std::vector<std::string> calls;
  // Context is the tag made by Cb. A normal firing logs e.g. "five:0"; an entry reached by StopAll
  // logs e.g. "later:-2".
  static void Record(void* context, int code) {
    auto* tag = static_cast<std::pair<Calls*, std::string>*>(context);
    tag->first->calls.push_back(tag->second + ":" + std::to_string(code));
  }
};

class CsTimersTest : public ::testing::Test {
 public:
  // Each call allocates a fresh tag, so the callback's context stays valid after its timer fired,
  // was killed or was refused; tags_ owns every tag until the fixture is destroyed.
  AVE::CSTimerCallback Cb(const std::string& name) {
    tags_.push_back(new std::pair<Calls*, std::string>(&calls_, name));
    return {tags_.back(), &Calls::Record};
  }
  ~CsTimersTest() override {
    for (auto* t : tags_) delete t;
  }

  // By member order this is built before timers_ and destroyed after it; time moves only through
  // Advance.
  vexo::test::ScopedManualClock clock_;
  AVE::CCSTimers timers_;
  Calls calls_;
  std::vector<std::pair<Calls*, std::string>*> tags_;
};

TEST_F(CsTimersTest, RunDueWaitsAndFiresInDueOrder) {
  // The wait is capped at 200: nothing armed gives 200, and a timer 220 ms away also gives 200
  // further down.
  EXPECT_EQ(timers_.RunDue(), 200) << "nothing armed";
  timers_.SetTimer(5, Cb("five"));
  // Five ms away still answers 10, so the shown waits never drop below 10.
  EXPECT_EQ(timers_.RunDue(), 10) << "5 ms away: at least 10";
  timers_.SetTimer(0, Cb("zero"));
  EXPECT_EQ(timers_.RunDue(), 10);
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"zero:0"})) << "delay 0 fires at the next run";

  timers_.SetTimer(250, Cb("late"));
  timers_.SetTimer(30, Cb("b1"));
  timers_.SetTimer(30, Cb("b2"));
  // b1, b2 and b3 share a 30 ms delay and fire in arming order after a's 20 ms, as the final list
  // shows.
  timers_.SetTimer(20, Cb("a"));
  timers_.SetTimer(30, Cb("b3"));
  clock_.Advance(2);
  // A timer 3 ms from due is taken as due: five fires here, and a fires the same way after the
  // next advance.
  EXPECT_EQ(timers_.RunDue(), 18) << "five was 3 ms away: fired early; a is 18 ms away";
  EXPECT_EQ(calls_.calls.back(), "five:0");
  clock_.Advance(15);
  EXPECT_EQ(timers_.RunDue(), 13) << "a fired 3 ms early; the b's are 13 ms away";
  clock_.Advance(13);
  EXPECT_EQ(timers_.RunDue(), 200) << "late is 220 ms away";
  EXPECT_EQ(calls_.calls,
            (std::vector<std::string>{"zero:0", "five:0", "a:0", "b1:0", "b2:0", "b3:0"}));
  // late was armed at 0 with 250 ms; 2 + 15 + 13 + 220 = 250, so it is exactly due now.
  clock_.Advance(220);
  timers_.RunDue();
  EXPECT_EQ(calls_.calls.back(), "late:0");
  EXPECT_EQ(timers_.ArmedCount(), 0);
}

TEST_F(CsTimersTest, KillAndStopAll) {
  AVE::CCSTimers::Entry* killed = timers_.SetTimer(10, Cb("killed"));
  timers_.SetTimer(10, Cb("kept"));
  timers_.SetTimer(50, Cb("later"));
  timers_.KillTimer(killed);
  // A null entry is accepted and changes nothing; the killed entry never reaches the log, not even
  // with -2.
  timers_.KillTimer(nullptr);
  clock_.Advance(10);
  timers_.RunDue();
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"kept:0"}));

  // StopAll: every armed entry hears -2, and what its callback arms hears -2
  // at once; afterwards the timers work again.
  struct Rearm {
    CsTimersTest* test;
    int calls = 0;
    static void Fire(void* self, int code) {
      auto* r = static_cast<Rearm*>(self);
      ++r->calls;
      r->test->calls_.calls.push_back("rearm:" + std::to_string(code));
      if (r->calls == 1) {
        // A timer armed while StopAll runs is refused with nullptr, yet its callback still hears
        // -2 at once, which puts "from stop:-2" right after "rearm:-2".
        EXPECT_EQ(r->test->timers_.SetTimer(10, r->test->Cb("from stop")), nullptr);
      }
    }
  } rearm{this};
  // rearm is due at 5 ms and later at 50 ms; the log lists them in that order.
  timers_.SetTimer(5, {&rearm, &Rearm::Fire});
  timers_.StopAll();
  EXPECT_EQ(calls_.calls,
            (std::vector<std::string>{"kept:0", "rearm:-2", "from stop:-2", "later:-2"}));
  EXPECT_EQ(timers_.ArmedCount(), 0);
  timers_.SetTimer(0, Cb("after"));
  timers_.RunDue();
  EXPECT_EQ(calls_.calls.back(), "after:0");
}

TEST_F(CsTimersTest, WakesWhenATimerComesEarlierThanPlanned) {
  int wakes = 0;
  timers_.SetWake({&wakes, [](void* w) { return ++*static_cast<int*>(w); }});
  timers_.RunDue();  // plans the next run 200 ms ahead
  // a is 100 ms away, sooner than the 200 ms planned by RunDue, so the wake is called once.
  timers_.SetTimer(100, Cb("a"));
  EXPECT_EQ(wakes, 1);
  // The plan is now a's 100 ms; b at 98 ms is only 2 ms earlier.
  timers_.SetTimer(98, Cb("b"));
  EXPECT_EQ(wakes, 1) << "within 3 ms of the plan";
  timers_.SetTimer(150, Cb("c"));
  EXPECT_EQ(wakes, 1);
  // At 50 ms, d is 50 ms ahead of the plan, far past the margin, so a second wake comes.
  timers_.SetTimer(50, Cb("d"));
  EXPECT_EQ(wakes, 2);
}

TEST_F(CsTimersTest, HandlesAreOneShotAndReplaceTheirArming) {
  AVE::CCSTimers::CTimer timer;
  // NewTimer answers 0 and fills the handle, which starts disarmed.
  ASSERT_EQ(timers_.NewTimer(&timer), 0);
  EXPECT_FALSE(timer->IsArmed());
  timer->Set(50, Cb("first"));
  timer->Set(20, Cb("second"));  // replaces the first
  EXPECT_TRUE(timer->IsArmed());
  EXPECT_EQ(timers_.ArmedCount(), 1);
  clock_.Advance(100);
  timers_.RunDue();
  EXPECT_EQ(calls_.calls, (std::vector<std::string>{"second:0"}));
  EXPECT_FALSE(timer->IsArmed());

  timer->Set(10, Cb("killed"));
  timer->Kill();
  EXPECT_EQ(timers_.ArmedCount(), 0);

  // Releasing the last reference disarms it; the handle goes back to the
  // pool and is handed out again.
  timer->Set(10, Cb("released"));
  AVE::CCSTimers::CTimerImpl* address = timer.Get();
  timer.Reset();
  EXPECT_EQ(timers_.ArmedCount(), 0);
  AVE::CCSTimers::CTimer again;
  ASSERT_EQ(timers_.NewTimer(&again), 0);
  // The same address comes back, so the released handle's storage is reused.
  EXPECT_EQ(again.Get(), address);
  clock_.Advance(100);
  timers_.RunDue();
  // released never fired: the log still holds only "second:0".
  EXPECT_EQ(calls_.calls.size(), 1u);

  // StopAll reaches a handle's callback with -2; arming while stopping is
  // refused with -2 at once.
  again->Set(10, Cb("stopped"));
  timers_.StopAll();
  EXPECT_EQ(calls_.calls.back(), "stopped:-2");
  EXPECT_FALSE(again->IsArmed());
}

TEST_F(CsTimersTest, AHandleReArmedFromItsOwnCallback) {
  // The retry pattern: the callback drops its handle and arms a new one.
  struct Retry {
    AVE::CCSTimers* timers;
    AVE::CCSTimers::CTimer handle;
    std::vector<uint32_t> fired;
    vexo::test::ScopedManualClock* clock;
    static void Fire(void* self, int) {
      auto* r = static_cast<Retry*>(self);
      r->fired.push_back(static_cast<uint32_t>(r->clock->NowMs()));
      // The handle is dropped from inside its own callback before a new one is taken and armed;
      // this repeats until three firings.
      r->handle.Reset();
      if (r->fired.size() < 3) {
        r->timers->NewTimer(&r->handle);
        r->handle->Set(100, {r, &Retry::Fire});
      }
    }
  } retry{&timers_, {}, {}, &clock_};
  // The transport's loop: wait what RunDue says, unless woken.
  bool woken = false;
  timers_.SetWake({&woken, [](void* w) {
                     *static_cast<bool*>(w) = true;
                     return 0;
                   }});
  const uint32_t start = static_cast<uint32_t>(clock_.NowMs());
  timers_.NewTimer(&retry.handle);
  retry.handle->Set(100, {&retry, &Retry::Fire});
  for (int i = 0; i < 12; ++i) {
    const int wait = timers_.RunDue();
    // A wake during RunDue means the planned wait is stale, so the loop runs again at once without
    // moving time.
    if (std::exchange(woken, false)) continue;
    clock_.Advance(static_cast<uint64_t>(wait));
  }
  ASSERT_EQ(retry.fired.size(), 3u);
  // Each firing lands exactly 100 ms after the previous one, so re-arming from the callback adds
  // no drift under these waits.
  EXPECT_EQ(retry.fired[0] - start, 100u);
  EXPECT_EQ(retry.fired[1] - start, 200u);
  EXPECT_EQ(retry.fired[2] - start, 300u);
  // After the third firing the callback resets the handle and arms nothing, leaving it empty.
  EXPECT_FALSE(retry.handle);
}

}  // namespace
