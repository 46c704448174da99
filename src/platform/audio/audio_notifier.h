// The notification thread of an audio backend: listener registrations by
// topic (an endpoint's volume, a session, the endpoint list) and the ordered
// delivery of notifications to them on one thread of its own, so that a
// listener never runs inside a backend call or under a backend lock.
#ifndef VEXO_PLATFORM_AUDIO_AUDIO_NOTIFIER_H_
#define VEXO_PLATFORM_AUDIO_AUDIO_NOTIFIER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::platform::audio {

// Every call may be made from any thread, including from inside a delivered
// call, except Flush and the destructor (not on the notification thread).
class AudioNotifier {
 public:
  explicit AudioNotifier(const char* thread_name);
  // Stops the thread; notifications not yet delivered are dropped.
  ~AudioNotifier();
  AudioNotifier(const AudioNotifier&) = delete;
  AudioNotifier& operator=(const AudioNotifier&) = delete;

  // Registering twice is registering once.
  void Register(const std::string& topic, void* listener);
  // After it returns (off the notification thread), `listener` is not being
  // called for `topic` and will not be again.
  void Unregister(const std::string& topic, void* listener);

  // Queues `call`: at delivery it runs once for each listener then
  // registered on `topic`, with that listener.
  void Notify(const std::string& topic, std::function<void(void* listener)> call);

  // Returns once everything queued before the call has been delivered.
  void Flush();

  bool OnNotifierThread() const;

 private:
  struct Item {
    std::string topic;
    std::function<void(void*)> call;
  };

  void Run(std::string name);
  bool IsRegisteredLocked(const std::string& topic, void* listener) const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::map<std::string, std::vector<void*>> listeners_;
  std::deque<Item> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t delivered_ = 0;
  // The listener being called, so that Unregister can wait for it.
  std::string calling_topic_;
  void* calling_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vexo::platform::audio

#endif  // VEXO_PLATFORM_AUDIO_AUDIO_NOTIFIER_H_
