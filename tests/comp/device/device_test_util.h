// Helpers of the device tests: engine log lines, an installed in-memory
// audio backend, and engine configuration keys set for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/engine_config.h"
#include "platform/audio/memory_audio_backend.h"

namespace device_test {

using vexo::test::EngineLogCapture;

inline bool Logged(EngineLogCapture& log, const std::string& text) { return log.Count(text) > 0; }

// Sets engine configuration keys for one test and puts back the values the
// engine reads when they are absent.
class ScopedConfig {
 public:
  ScopedConfig(std::vector<std::string> settings, std::vector<std::string> restore)
      : restore_(std::move(restore)) {
    for (const std::string& setting : settings) AVE::SetConfig(setting.c_str());
  }
  ~ScopedConfig() {
    for (const std::string& setting : restore_) AVE::SetConfig(setting.c_str());
  }

 private:
  std::vector<std::string> restore_;
};

// An in-memory backend installed as the process's audio backend for the
// object's lifetime.
class InstalledMemoryBackend {
 public:
  InstalledMemoryBackend() { previous_ = vexo::platform::audio::SetAudioBackend(&backend_); }
  ~InstalledMemoryBackend() { vexo::platform::audio::SetAudioBackend(previous_); }
  InstalledMemoryBackend(const InstalledMemoryBackend&) = delete;
  InstalledMemoryBackend& operator=(const InstalledMemoryBackend&) = delete;

  vexo::platform::audio::MemoryAudioBackend& operator*() { return backend_; }
  vexo::platform::audio::MemoryAudioBackend* operator->() { return &backend_; }

 private:
  vexo::platform::audio::MemoryAudioBackend backend_;
  vexo::platform::audio::AudioBackend* previous_ = nullptr;
};

inline vexo::platform::audio::MemoryAudioBackend::EndpointSpec Spec(
    const std::string& id, const std::string& name, vexo::platform::audio::Flow flow) {
  vexo::platform::audio::MemoryAudioBackend::EndpointSpec spec;
  spec.id = id;
  spec.name = name;
  spec.flow = flow;
  return spec;
}

}  // namespace device_test
