// Helpers of the engine object tests: a stream notification that records
// every call, an engine made and torn down for one test, and engine log
// lines filtered by their text.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "comp/core/engine/engine_impl.h"
#include "comp/device/device_test_util.h"

namespace engine_test {

using device_test::ScopedConfig;
// Engine log lines from the capture's construction on.
class EngineLogCapture : public vexo::test::EngineLogCapture {
 public:
  // Drops lines logged before construction, so each capture starts empty.
  EngineLogCapture() { Clear(); }
};

// Records each notification as one text: the operation's name and its
// arguments, e.g. "OnPublishError(rtmp://a,-1,1,0,2,3)".
class RecordingNotify : public AVE::CEngine::IStreamNotify {
 public:
  // Returns a copy taken under the lock, so callers can iterate while device threads keep adding
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Takes the same lock as Add, so a call recorded on another thread is never lost partway through
  // clearing.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The calls without those the sound-card device raises on its own threads
  // whenever it starts (device errors, routes, trace events, restarts).
  std::vector<std::string> ChannelCalls() {
    // Builds from a Calls() copy, so the filtering runs without the lock held.
    std::vector<std::string> out;
    for (const std::string& call : Calls()) {
      // rfind(prefix, 0) == 0 is a starts-with test; these four names are the ones dropped as
      // device-raised.
      const bool device =
          call.rfind("OnDeviceError(", 0) == 0 || call.rfind("OnAudioRouteChanged(", 0) == 0 ||
          call.rfind("OnPublishTraceEvent(", 0) == 0 || call.rfind("OnInvokeTask(", 0) == 0;
      // Keeps the remaining calls in their recorded order.
      if (!device) out.push_back(call);
    }
    return out;
  }

  // Records every argument in declaration order, with a null URL written as "null".
  void OnPublishSuccess(const char* url, int v1, int v2, int index) override {
    Add("OnPublishSuccess", {Text(url), N(v1), N(v2), N(index)});
  }
  void OnPublishError(const char* url, int error, int v1, int index, int v2, int v3) override {
    Add("OnPublishError", {Text(url), N(error), N(v1), N(index), N(v2), N(v3)});
  }
  void OnPlaySuccess(int index, const char* url, int v1, int v2) override {
    Add("OnPlaySuccess", {N(index), Text(url), N(v1), N(v2)});
  }
  void OnPlayError(int index, const char* url, int error, int v1, int v2, int v3) override {
    Add("OnPlayError", {N(index), Text(url), N(error), N(v1), N(v2), N(v3)});
  }
  // Video callbacks record only their name, so tests can count them but not check their arguments.
  void OnVideoSizeChanged(int, int, int) override { Add("OnVideoSizeChanged", {}); }
  void OnPreviewSnapshot(int, void*) override { Add("OnPreviewSnapshot", {}); }
  void OnRenderSnapshot(int, void*) override { Add("OnRenderSnapshot", {}); }
  void OnCaptureVideoSize(int, int, int) override { Add("OnCaptureVideoSize", {}); }
  void OnDeviceError(int channel, const char* name, int error) override {
    Add("OnDeviceError", {N(channel), Text(name), N(error)});
  }
  void OnAudioRouteChanged(int route) override { Add("OnAudioRouteChanged", {N(route)}); }
  void OnVideoPlayBreak(int, int) override { Add("OnVideoPlayBreak", {}); }
  void OnPlayReserved11(int i, int a, int b) override {
    Add("OnPlayReserved11", {N(i), N(a), N(b)});
  }
  void OnPlayReserved12(int i, int a, int b) override {
    Add("OnPlayReserved12", {N(i), N(a), N(b)});
  }
  void OnHTTPRedirect(int i, int a, int b, int c) override {
    Add("OnHTTPRedirect", {N(i), N(a), N(b), N(c)});
  }
  // Only the index is recorded; the two pointers are not read.
  void OnPlayChannelNotice(int i, int64_t*, void*) override { Add("OnPlayChannelNotice", {N(i)}); }
  void OnRemoteCamOperation(int, int, int) override { Add("OnRemoteCamOperation", {}); }
  void OnRemoteMicOperation(int i, int a, int b) override {
    Add("OnRemoteMicOperation", {N(i), N(a), N(b)});
  }
  void OnRemoteSpeakerOperation(int i, int a, int b) override {
    Add("OnRemoteSpeakerOperation", {N(i), N(a), N(b)});
  }
  void OnLocalCamOperation(int, int) override { Add("OnLocalCamOperation", {}); }
  void OnPublishQualityGradeUpdate(const AVE::QualityGrade*, int i) override {
    Add("OnPublishQualityGradeUpdate", {N(i)});
  }
  void OnPlayQualityGradeUpdate(const AVE::QualityGrade*, int i) override {
    Add("OnPlayQualityGradeUpdate", {N(i)});
  }
  void OnPublishQualityElectionEnd(int a, int b) override {
    Add("OnPublishQualityElectionEnd", {N(a), N(b)});
  }
  void OnPlayQualityElectionEnd(int a, int b) override {
    Add("OnPlayQualityElectionEnd", {N(a), N(b)});
  }
  void OnPublishTraceEvent(int e, int c, int64_t v) override {
    // The 64-bit value is narrowed to int before formatting, so very large values show narrowed in
    // the text.
    Add("OnPublishTraceEvent", {N(e), N(c), N(static_cast<int>(v))});
  }
  void OnPlayTraceEvent(int e, int c, int64_t v) override {
    Add("OnPlayTraceEvent", {N(e), N(c), N(static_cast<int>(v))});
  }
  void OnInvokeTask(const AVE::InvokeTask* t) override {
    // Reads through `t`, so this callback expects a non-null task.
    Add("OnInvokeTask", {N(t->type), N(t->delay_ms)});
  }
  void OnCodecError(const AVE::CodecError*, int v) override { Add("OnCodecError", {N(v)}); }
  void OnFreeThroughput(int figure) override { Add("OnFreeThroughput", {N(figure)}); }

 private:
  static std::string N(int v) { return std::to_string(v); }
  // Turns a null C string into "null", since a std::string cannot be built from nullptr.
  static std::string Text(const char* t) { return t != nullptr ? t : "null"; }
  // The text is built before locking; only the push is guarded, so the lock is held briefly.
  void Add(const std::string& name, const std::vector<std::string>& args) {
    std::string call = name + "(";
    // Puts commas only between arguments, so an empty list gives "Name()".
    for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call + ")");
  }

  // Guards calls_; notifications can arrive on the device's own threads while a test reads or
  // clears them.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The engine log lines that contain `part`, in order.
inline std::vector<std::string> LinesWith(vexo::test::EngineLogCapture& log,
                                          const std::string& part) {
  // An empty `part` matches every line, which callers use to get all captured lines.
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.text.find(part) != std::string::npos) out.push_back(line.text);
  }
  return out;
}

// An engine created for one test and destroyed (stopped and uninitialised
// first when needed) at its end.
class EngineHolder {
 public:
  // The static_cast gives the holder the implementation's accessors used by the tests. A null
  // result is handled by the destructor.
  EngineHolder() : engine_(static_cast<AVE::CEngineImpl*>(AVE::CreateEngine())) {}
  // The teardown order is Stop, then Uninit, then DestroyEngine, and each step runs only if the
  // engine is in that state. This lets a test leave the engine at any stage.
  ~EngineHolder() {
    if (engine_ == nullptr) return;
    if (engine_->started()) engine_->Stop();
    if (engine_->initialised()) engine_->Uninit();
    AVE::DestroyEngine(engine_);
  }
  // Copying is deleted, so the engine is destroyed exactly once.
  EngineHolder(const EngineHolder&) = delete;
  EngineHolder& operator=(const EngineHolder&) = delete;

  AVE::CEngineImpl* operator->() const { return engine_; }
  AVE::CEngineImpl* get() const { return engine_; }

 private:
  // Owned by the holder from construction to destruction.
  AVE::CEngineImpl* engine_;
};

}  // namespace engine_test
