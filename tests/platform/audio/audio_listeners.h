// Listeners that record what an audio backend tells them, for tests: each
// keeps its calls as text lines and lets the test wait (bounded, in real
// time) for a line to arrive from the backend's notification thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"

namespace audio_test {

class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    cond_.notify_all();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  // Waits until a line equal to `line` arrived; false after `timeout_ms`.
  bool WaitFor(const std::string& line, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const std::string& seen : lines_) {
        if (seen == line) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> lines_;
};

inline const char* FlowText(vexo::platform::audio::Flow flow) {
  return flow == vexo::platform::audio::Flow::kRender ? "render" : "capture";
}

class EndpointRecorder : public vexo::platform::audio::EndpointListener, public CallLog {
 public:
  void OnEndpointAdded(const vexo::platform::audio::Endpoint& endpoint) override {
    Add("added " + endpoint.id);
  }
  void OnEndpointRemoved(const vexo::platform::audio::Endpoint& endpoint) override {
    Add("removed " + endpoint.id);
  }
  void OnEndpointStateChanged(const vexo::platform::audio::Endpoint& endpoint) override {
    Add("state " + endpoint.id + " " + std::to_string(static_cast<int>(endpoint.state)));
  }
  void OnDefaultEndpointChanged(vexo::platform::audio::Flow flow, vexo::platform::audio::Role role,
                                const std::string& id) override {
    Add(std::string("default ") + FlowText(flow) + " " + std::to_string(static_cast<int>(role)) +
        " " + id);
  }
};

// Volume lines carry the percent the way the engine rounds notifications.
inline std::string VolumeLine(float scalar, bool muted) {
  const int percent = static_cast<int>((static_cast<double>(scalar) + 0.005) * 100.0);
  return "volume " + std::to_string(percent) + (muted ? " muted" : "");
}

class VolumeRecorder : public vexo::platform::audio::VolumeListener, public CallLog {
 public:
  void OnVolumeNotify(float scalar, bool muted) override { Add(VolumeLine(scalar, muted)); }
};

class SessionRecorder : public vexo::platform::audio::SessionListener, public CallLog {
 public:
  void OnSessionStateChanged(vexo::platform::audio::SessionState state) override {
    Add("state " + std::to_string(static_cast<int>(state)));
  }
  void OnSessionDisconnected(vexo::platform::audio::DisconnectReason reason) override {
    Add("disconnected " + std::to_string(static_cast<int>(reason)));
  }
  void OnSimpleVolumeChanged(float volume, bool muted) override {
    Add("session " + VolumeLine(volume, muted));
  }
};

}  // namespace audio_test
