/*
 * Tests CompCenter, which holds components in numbered slots: how they are created, given Init and
 * Uninit, called with a fallback value, and freed in slot order. The second half drives the
 * callback helpers against a real task thread "mt", set up as the dispatch target through
 * CompSeams: a set that is overtaken by a later clear gets abandoned, and a clear waits for a
 * callback that is still running. Log lines are captured so the tests can count the warnings.
 */
#include "base/comp/comp_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/comp/comp_seams.h"
#include "base/log/conn_log.h"
#include "base/strings/strutf8.h"
#include "support/runtime_test_util.h"

namespace {

using vexo::test::WaitUntil;

// The center builds components itself, so they report through this global, which the fixture
// points at its own vector while it exists.
std::vector<std::string>* g_events = nullptr;

// Components that record their life; placed in slots 0, 4 and 13.
template <int N>
class RecordingComp : public VEXO::ComponentBase {
 public:
  ~RecordingComp() override { g_events->push_back("delete" + std::to_string(N)); }
  void Init() override { g_events->push_back("init" + std::to_string(N)); }
  void Uninit() override { g_events->push_back("uninit" + std::to_string(N)); }
  int Work(int x) {
    g_events->push_back("work" + std::to_string(N));
    return x * 2;
  }
};

}  // namespace

// CompSlot tells the call helpers which slot a component type lives in; these place the three test
// types in slots 0, 4 and 13.
template <>
struct VEXO::CompSlot<RecordingComp<0>> {
  static constexpr int kIndex = 0;
};
template <>
struct VEXO::CompSlot<RecordingComp<4>> {
  static constexpr int kIndex = 4;
};
template <>
struct VEXO::CompSlot<RecordingComp<13>> {
  static constexpr int kIndex = 13;
};

namespace {

// Log lines may arrive from the "mt" thread, so the list is guarded by a mutex.
class LogLines {
 public:
  LogLines() {
    SetConnLogCaptureForTest([this](const ConnLogLine& l) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(l.text);
    });
  }
  ~LogLines() { SetConnLogCaptureForTest(nullptr); }
  int CountPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    // rfind at position 0 matches only at the start, so this counts the lines that begin with the
    // prefix.
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class CompCenterTest : public ::testing::Test {
 protected:
  CompCenterTest() { g_events = &events_; }
  // UninitAll runs before g_events is cleared, so component destructors still have somewhere to
  // record.
  ~CompCenterTest() override {
    center_.UninitAll();
    g_events = nullptr;
  }
  std::vector<std::string> events_;
  VEXO::CompCenter center_;
};

TEST_F(CompCenterTest, IndexOutsideTheSlots) {
  EXPECT_EQ(center_.GetComponent(14), nullptr);
  EXPECT_EQ(center_.GetComponent(-1), nullptr);
  // Slot 4 is inside the range but empty, since nothing has been created there yet.
  EXPECT_EQ(center_.GetComponent(4), nullptr);
}

TEST_F(CompCenterTest, CallFormsCreateInitAndFallBack) {
  LogLines log;
  // Without creation on an empty slot: the default and the warning.
  EXPECT_EQ(center_.CallIfPresent("[T::Work]", -1, &RecordingComp<4>::Work, 5), -1);
  EXPECT_EQ(log.CountPrefix("[T::Work], NO IMPL"), 1);
  // The same empty-slot call without a name gives the default and writes no new warning.
  EXPECT_EQ(center_.CallIfPresent(nullptr, -1, &RecordingComp<4>::Work, 5), -1);
  EXPECT_EQ(log.CountPrefix("[T::Work], NO IMPL"), 1);  // no name, no warning

  // Created before InitAll: Init comes with InitAll.
  EXPECT_EQ(center_.CallWithCreation("[T::Work]", &RecordingComp<0>::Work, 1), 2);
  EXPECT_EQ(events_, (std::vector<std::string>{"work0"}));
  EXPECT_EQ(center_.InitAll(), 0);
  EXPECT_TRUE(center_.IsInited());
  // Created while inited: Init before the member.
  EXPECT_EQ(center_.CallWithCreation("[T::Work]", &RecordingComp<13>::Work, 3), 6);
  EXPECT_EQ(events_, (std::vector<std::string>{"work0", "init0", "init13", "work13"}));
  EXPECT_EQ(center_.CallIfPresent("[T::Work]", -1, &RecordingComp<13>::Work, 4), 8);
}

// The components are created in the order 13 then 0, but each is uninited and then deleted in
// ascending slot order.
TEST_F(CompCenterTest, UninitAllInSlotOrder) {
  center_.CallWithCreation(nullptr, &RecordingComp<13>::Work, 0);
  center_.CallWithCreation(nullptr, &RecordingComp<0>::Work, 0);
  center_.InitAll();
  events_.clear();
  center_.UninitAll();
  EXPECT_EQ(events_, (std::vector<std::string>{"uninit0", "delete0", "uninit13", "delete13"}));
  EXPECT_FALSE(center_.IsInited());
  EXPECT_EQ(center_.GetComponent(0), nullptr);
  EXPECT_EQ(center_.GetComponent(13), nullptr);
}

struct Callback {
  virtual ~Callback() = default;
  virtual void OnEvent(int v) { last = v; }
  // Written on the "mt" thread and read on the test thread, hence atomic.
  std::atomic<int> last{0};
};

// "mt" for the callback tests: a task thread that the seams post to.
class MainTask {
 public:
  MainTask() : task_(new CVEXOTaskBase("mt", 10, 1)) {
    task_->Start();
    VEXO::CompSeams seams;
    // A request made on "mt" itself runs at once; any other thread posts it, so the callback
    // helpers always end up running on "mt".
    seams.dispatch_on_main = [this](std::function<void()> fn) {
      if (GetCurrentTaskBase() == task_) {
        fn();
        return;
      }
      Post(std::move(fn));
    };
    VEXO::SetCompSeams(seams);
  }
  ~MainTask() {
    // The seams are reset before the task stops, so nothing is posted to a stopped task.
    VEXO::SetCompSeams(VEXO::CompSeams{});
    task_->Stop();
    task_->Release();
  }
  void Post(std::function<void()> fn) {
    PushTask(task_, vexo::test::MakeClosure([fn] {
               fn();
               return 0;
             }),
             0);
  }
  // Tasks on "mt" run in the order posted, so once this one is done, everything posted before it
  // has run too.
  void Run(std::function<void()> fn) {
    std::atomic<bool> done{false};
    Post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }

 private:
  CVEXOTaskBase* task_;
};

TEST_F(CompCenterTest, SetThenClearFromAnAppThreadLeavesNoCallback) {
  LogLines log;
  MainTask mt;
  Callback cb;
  std::atomic<bool> go{false};
  // Blocking "mt" keeps the set's posted work queued while the clear is made from this thread;
  // when "mt" is released, that queued set is found outdated and abandoned, so the slot stays
  // empty.
  mt.Post([&] {  // hold "mt" so that the set arrives after the clear
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  VEXO::SetCallbackSafe(&center_, 0, "IVexoSoundLevelCallback", &cb);
  VEXO::SetCallbackSafe<Callback>(&center_, 0, "IVexoSoundLevelCallback", nullptr);
  go = true;
  // Running an empty task drains the queue, so the abandoned set has been processed before the
  // checks.
  mt.Run([] {});
  EXPECT_EQ(center_.GetSlot(0)->GetCallback("IVexoSoundLevelCallback"), nullptr);
  EXPECT_EQ(log.CountPrefix("SetCallback, ABANDON OUTDATED REQ"), 1);
  EXPECT_EQ(log.CountPrefix("SetCallbackSafe, type:IVexoSoundLevelCallback"), 3);

  // Invoking a cleared callback calls nothing and says so.
  mt.Run([&] { VEXO::InvokeSafe(&center_, 0, "IVexoSoundLevelCallback", &Callback::OnEvent, 7); });
  EXPECT_EQ(cb.last.load(), 0);
  EXPECT_EQ(log.CountPrefix("InvokeSafe, callback is nullptr"), 1);
}

// The clear is made from another thread while the callback is inside OnEvent on "mt"; it must not
// return until the callback has finished.
TEST_F(CompCenterTest, ClearWhileTheCallbackRunsReturnsAfterIt) {
  MainTask mt;
  struct Slow : Callback {
    void OnEvent(int v) override {
      running = true;
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      last = v;
      running = false;
    }
    std::atomic<bool> running{false}, go{false};
  } cb;
  mt.Run([&] { VEXO::SetCallbackSafe2(&center_, 10, "IAudoMixStreamSoundLevelCallback", &cb); });
  mt.Post([&] {
    VEXO::InvokeSafe2(&center_, 10, "IAudoMixStreamSoundLevelCallback", &Callback::OnEvent, 9);
  });
  ASSERT_TRUE(WaitUntil([&] { return cb.running.load(); }));
  std::atomic<bool> cleared{false};
  std::thread app([&] {
    VEXO::SetCallbackSafe2<Callback>(&center_, 10, "IAudoMixStreamSoundLevelCallback", nullptr);
    cleared = true;
  });
  // Waiting 50 ms gives a blocked clear a chance to show it did not return while the callback
  // still ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared.load());  // waits for the running callback
  cb.go = true;
  app.join();
  EXPECT_EQ(cb.last.load(), 9);
  // Once cleared, the slot no longer holds the callback in its map(1).
  EXPECT_EQ(center_.GetSlot(10)->map(1)->Get("IAudoMixStreamSoundLevelCallback"), nullptr);
}

}  // namespace
