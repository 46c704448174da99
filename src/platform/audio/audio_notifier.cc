/*
 * Runs one thread that delivers queued notifications to the listeners registered under each topic,
 * one call at a time, in queue order. Notify queues a call under the mutex. Run pops it, copies
 * the topic's listener list and calls each listener with the lock released. It records which
 * listener is being called so that Unregister on another thread can wait until that call returns.
 * queued_ and delivered_ count items so Flush can wait for everything queued before it. On
 * destruction the thread stops, and items still queued are dropped.
 */
#include "platform/audio/audio_notifier.h"

#include <algorithm>

#include "platform/thread.h"

namespace vexo::platform::audio {

AudioNotifier::AudioNotifier(const char* thread_name)
    : thread_(&AudioNotifier::Run, this, std::string(thread_name ? thread_name : "audio_notify")) {}

AudioNotifier::~AudioNotifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AudioNotifier::Register(const std::string& topic, void* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<void*>& list = listeners_[topic];
  // A listener registered twice under one topic is kept once, so it gets one call per
  // notification.
  if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
}

void AudioNotifier::Unregister(const std::string& topic, void* listener) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = listeners_.find(topic);
  if (it != listeners_.end()) {
    std::erase(it->second, listener);
    if (it->second.empty()) listeners_.erase(it);
  }
  // On the notifier thread, waiting on a call in progress would wait for itself, so it returns at
  // once.
  if (OnNotifierThread()) return;
  done_.wait(lock, [&] { return calling_ != listener || calling_topic_ != topic; });
}

void AudioNotifier::Notify(const std::string& topic, std::function<void(void*)> call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    queue_.push_back(Item{topic, std::move(call)});
    ++queued_;
  }
  wake_.notify_one();
}

void AudioNotifier::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = queued_;
  // Counts rather than queue emptiness, so Flush waits only for items queued before it; stop_
  // releases it during shutdown.
  done_.wait(lock, [&] { return delivered_ >= target || stop_; });
}

bool AudioNotifier::OnNotifierThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

bool AudioNotifier::IsRegisteredLocked(const std::string& topic, void* listener) const {
  auto it = listeners_.find(topic);
  if (it == listeners_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), listener) != it->second.end();
}

void AudioNotifier::Run(std::string name) {
  SetCurrentThreadSystemName(name.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    std::vector<void*> targets;
    if (auto it = listeners_.find(item.topic); it != listeners_.end()) targets = it->second;
    for (void* listener : targets) {
      // A listener unregistered by an earlier call of this round is skipped.
      if (!IsRegisteredLocked(item.topic, listener)) continue;
      calling_topic_ = item.topic;
      calling_ = listener;
      lock.unlock();
      item.call(listener);
      lock.lock();
      calling_ = nullptr;
      calling_topic_.clear();
      // Wakes any Unregister waiting for this listener's call to end.
      done_.notify_all();
    }
    ++delivered_;
    // Wakes Flush callers once delivered_ reaches their target.
    done_.notify_all();
  }
  done_.notify_all();
}

}  // namespace vexo::platform::audio
