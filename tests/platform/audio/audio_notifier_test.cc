// Delivery order and the unregister guarantee of the backends' notification
// thread.
#include "platform/audio/audio_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/event.h"

namespace vexo::platform::audio {
namespace {

// Each notification closure gets the listener as a void pointer, casts it back, and appends a tag
// to `seen`, so the order of delivery can be checked.
struct Listener {
  std::vector<int> seen;
};

TEST(AudioNotifierTest, DeliversInOrderToTheListenersOfTheTopic) {
  AudioNotifier notifier("notify_test");
  Listener a;
  Listener b;
  Listener other;
  notifier.Register("t", &a);
  notifier.Register("t", &b);
  // A repeated Register of the same listener on the same topic does not double its calls: `a`
  // still sees each of 0, 1 and 2 once.
  notifier.Register("t", &a);  // once is enough
  notifier.Register("u", &other);
  for (int i = 0; i < 3; ++i) {
    notifier.Notify("t", [i](void* l) { static_cast<Listener*>(l)->seen.push_back(i); });
  }
  // Delivery runs on the notifier's own thread, so the vectors are read only after Flush.
  notifier.Flush();
  EXPECT_EQ(a.seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(b.seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(other.seen.empty());
}

TEST(AudioNotifierTest, UnregisterWaitsForTheCallInProgress) {
  AudioNotifier notifier("notify_test");
  Listener listener;
  notifier.Register("t", &listener);
  Event entered(true, false);
  Event release(true, false);
  std::atomic<bool> finished{false};
  // This call holds the notifier's thread until `release` is set, so Unregister below runs while a
  // call to the same listener is in progress.
  notifier.Notify("t", [&](void*) {
    entered.Set();
    release.Wait(-1);
    finished = true;
  });
  // Queued behind the held call; it must not reach the listener, because Unregister returns before
  // the notifier gets to it.
  notifier.Notify("t", [&](void*) { ADD_FAILURE() << "called after Unregister"; });
  ASSERT_TRUE(entered.Wait(5000));
  auto unregister = std::async(std::launch::async, [&] { notifier.Unregister("t", &listener); });
  // After 50 ms Unregister is expected to be still blocked on the held call; it may return only
  // once that call has finished.
  EXPECT_EQ(unregister.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.Set();
  unregister.get();
  EXPECT_TRUE(finished);
  notifier.Flush();
}

TEST(AudioNotifierTest, ListenerMayUnregisterItselfAndOthersFromItsCall) {
  AudioNotifier notifier("notify_test");
  Listener first;
  Listener second;
  notifier.Register("t", &first);
  notifier.Register("t", &second);
  // Both listeners are unregistered from inside the first listener's call without deadlocking.
  // `first` keeps the tag of the call already running, and `second` gets none because it was
  // removed before its turn. The second notification then reaches no one.
  notifier.Notify("t", [&](void* l) {
    static_cast<Listener*>(l)->seen.push_back(1);
    notifier.Unregister("t", &first);
    notifier.Unregister("t", &second);
  });
  notifier.Notify("t", [](void* l) { static_cast<Listener*>(l)->seen.push_back(2); });
  notifier.Flush();
  EXPECT_EQ(first.seen, (std::vector<int>{1}));
  EXPECT_TRUE(second.seen.empty());
}

}  // namespace
}  // namespace vexo::platform::audio
