// Helpers of the QUIC client library's tests: a per-process test PKI, a
// recording client (events, received bytes, log lines), waits with a
// deadline, a gate that holds the worker inside a callback, and runs of the
// manual clock.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libquic_cli/common/quic_clock.h"
#include "libquic_cli/libquic.h"
#include "libquic_cli/support/libquic_testing.h"
#include "servers/quic/quic_test_server.h"
#include "support/test_pki.h"

namespace quic_test {

using vexo::test::MakeTestPki;
using vexo::test::RemoveTestPki;
using vexo::test::TestPki;

// The PKI is made once per test process and removed at exit.
inline const TestPki& Pki() { return vexo::test::ProcessPki(); }

inline QuicTestServer::Options ServerOptions() {
  QuicTestServer::Options options;
  options.cert_file = Pki().server_cert_file;
  options.key_file = Pki().server_key_file;
  return options;
}

// Captures the library's log lines (all contexts of the process).
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  static void Install(int level = 0) {
    Get().Clear();
    quic_set_log_level(level);
    quic_set_log_items(0);
    quic_set_log_callback(&LogCapture::OnLine);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Index of the first line containing `text` at or after `from`, or -1.
  int Find(const std::string& text, int from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = static_cast<size_t>(from); i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void OnLine(int32_t /*level*/, const char* line) {
    LogCapture& self = Get();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ConnEvent {
  uint64_t conn_id;
  int32_t event;
  int32_t reason;
  int64_t clock_ms;  // on the contexts' clock (the manual one when installed)
};

// A context with recording callbacks. Tests may swap in their own data
// handler. Every callback checks that it runs on the worker and not after
// quic_close has returned.
class RecordingClient {
 public:
  explicit RecordingClient(quic_ctx_config config = DefaultConfig()) {
    ctx_ = quic_ctx_create(&config);
    if (ctx_ == nullptr) return;
    quic_event_callbacks table{};
    table.on_conn_event = &RecordingClient::OnConnEvent;
    table.on_stream_event = &RecordingClient::OnStreamEvent;
    table.on_stream_data = &RecordingClient::OnStreamData;
    table.on_crypto_cache = &RecordingClient::OnCryptoCache;
    table.on_read_timeout = &RecordingClient::OnReadTimeout;
    table.read_timeout_ms = &RecordingClient::ReadTimeoutMs;
    quic_set_event_callbacks(ctx_, &table, this);
  }
  ~RecordingClient() { Destroy(); }
  RecordingClient(const RecordingClient&) = delete;
  RecordingClient& operator=(const RecordingClient&) = delete;

  static quic_ctx_config DefaultConfig() {
    quic_ctx_config config{};
    config.quic_crypto = 1;
    config.rto_policy = 1;
    config.root_certs_pem = Pki().ca_pem.c_str();
    return config;
  }

  quic_context* ctx() const { return ctx_; }

  int Connect(uint16_t port, const char* host = "localhost", const char* address = "127.0.0.1") {
    return quic_connect(ctx_, host, port, nullptr, address);
  }

  int Close() {
    const int result = quic_close(ctx_);
    closed_.store(true);
    return result;
  }

  void Destroy() {
    if (ctx_ == nullptr) return;
    destroying_.store(true);
    quic_ctx_destroy(ctx_);
    closed_.store(true);
    ctx_ = nullptr;
  }

  // Waits for a connection event; true when it arrived within the time.
  bool WaitForEvent(int32_t event, int timeout_ms = 5000) {
    return WaitUntil([&] { return HasEvent(event); }, timeout_ms);
  }
  bool WaitForBytes(uint32_t stream_id, size_t n, int timeout_ms = 5000) {
    return WaitUntil([&] { return received_size(stream_id) >= n; }, timeout_ms);
  }
  // Re-checks `predicate` (which may use the accessors) whenever a callback
  // records something, until it holds or the time is up.
  bool WaitUntil(const std::function<bool()>& predicate, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  bool HasEvent(int32_t event) { return FindEvent(event).has_value(); }
  std::optional<ConnEvent> FindEvent(int32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ConnEvent& e : events_) {
      if (e.event == event) return e;
    }
    return std::nullopt;
  }

  std::vector<ConnEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string received(uint32_t stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[stream_id];
  }
  size_t received_size(uint32_t stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = received_.find(stream_id);
    return it == received_.end() ? 0 : it->second.size();
  }
  std::map<uint32_t, std::string> all_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<uint32_t> closed_streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_streams_;
  }
  std::string leaf_certificate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return leaf_certificate_;
  }
  std::string session_data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_data_;
  }
  int read_timeouts() const { return read_timeouts_.load(); }
  bool callback_after_close() const { return callback_after_close_.load(); }
  bool callback_off_worker() const { return callback_off_worker_.load(); }

  // Data handler: returns bytes consumed. Runs on the worker, without the
  // recorder's lock; appends what it consumed itself through Record.
  std::function<int32_t(uint32_t, const uint8_t*, int32_t)> on_data;
  std::function<void(int32_t event, int32_t reason)> on_event;
  std::atomic<int32_t> read_timeout_ms{-1};

  void Record(uint32_t stream_id, const uint8_t* data, int32_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_[stream_id].append(reinterpret_cast<const char*>(data), n);
    }
    cv_.notify_all();
  }

 private:
  // No callback once quic_close has returned; once destruction has begun,
  // none but read_timeout_ms (asked until the close has finished).
  void CheckOpen(bool read_timeout_ask = false) {
    if (closed_.load() || (!read_timeout_ask && destroying_.load())) {
      callback_after_close_.store(true);
    }
    CheckOnWorker();
  }
  // Every callback must run on the context's worker thread.
  void CheckOnWorker() {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (std::string(name) != "quic main") callback_off_worker_.store(true);
  }

  static RecordingClient* Self(void* user_data) { return static_cast<RecordingClient*>(user_data); }

  static void OnConnEvent(quic_context*, uint64_t conn_id, int32_t event, int32_t reason,
                          void* user_data) {
    RecordingClient* self = Self(user_data);
    self->CheckOpen();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back(
          {conn_id, event, reason, quic::DefaultQuicClock().NowNanos() / 1000000});
    }
    self->cv_.notify_all();
    if (self->on_event) self->on_event(event, reason);
  }
  static int32_t OnStreamEvent(quic_context*, uint64_t, uint32_t stream_id, int32_t event, int32_t,
                               void* user_data) {
    RecordingClient* self = Self(user_data);
    self->CheckOpen();
    if (event == QUIC_STREAM_CLOSED) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->closed_streams_.push_back(stream_id);
    }
    self->cv_.notify_all();
    return 0;
  }
  static int32_t OnStreamData(quic_context*, uint64_t, uint32_t stream_id, const uint8_t* data,
                              int32_t length, void* user_data) {
    RecordingClient* self = Self(user_data);
    self->CheckOpen();
    if (self->on_data) return self->on_data(stream_id, data, length);
    self->Record(stream_id, data, length);
    return length;
  }
  static void OnCryptoCache(quic_context*, const quic_crypto_cache* cache, void* user_data) {
    RecordingClient* self = Self(user_data);
    self->CheckOpen();
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (cache->server_config.data != nullptr) {
      self->session_data_.assign(reinterpret_cast<const char*>(cache->server_config.data),
                                 cache->server_config.length);
    }
    if (cache->leaf_certificate.data != nullptr) {
      self->leaf_certificate_.assign(reinterpret_cast<const char*>(cache->leaf_certificate.data),
                                     cache->leaf_certificate.length);
    }
  }
  static void OnReadTimeout(quic_context*, void* user_data) {
    RecordingClient* self = Self(user_data);
    self->CheckOpen();
    self->read_timeouts_.fetch_add(1);
  }
  static int32_t ReadTimeoutMs(quic_context*, void* user_data) {
    Self(user_data)->CheckOpen(true);
    return Self(user_data)->read_timeout_ms.load();
  }

  quic_context* ctx_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ConnEvent> events_;
  std::map<uint32_t, std::string> received_;
  std::vector<uint32_t> closed_streams_;
  std::string leaf_certificate_;
  std::string session_data_;
  std::atomic<int> read_timeouts_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> callback_after_close_{false};
  std::atomic<bool> callback_off_worker_{false};
};

// A server with the test PKI, started on 127.0.0.1.
inline std::unique_ptr<QuicTestServer> StartServer(
    QuicTestServer::Options options = ServerOptions()) {
  auto server = std::make_unique<QuicTestServer>(std::move(options));
  EXPECT_TRUE(server->Start("127.0.0.1"));
  return server;
}

inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Holds the worker inside a callback until the test lets it go.
class Gate {
 public:
  void Enter() {
    entered_.store(true);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
  }
  bool entered() const { return entered_.load(); }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> entered_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Runs the manual clock in steps of `step_ms` until `done` holds, letting
// the worker handle what each step made due and giving the network a few
// milliseconds of real time to answer before the next step (the test server
// keeps real time). False when `max_ms` of clock time passed first.
inline bool RunClockUntil(ScopedQuicManualClock& clock, RecordingClient& client,
                          const std::function<bool()>& done, int64_t max_ms, int64_t step_ms = 10) {
  for (int64_t ran = 0;; ran += step_ms) {
    if (client.WaitUntil(done, 5)) return true;
    if (ran >= max_ms) return false;
    clock.Advance(std::min(step_ms, max_ms - ran));
    SettleWorker(client.ctx());
  }
}

// Runs the manual clock for `ms` the same way.
inline void RunClock(ScopedQuicManualClock& clock, RecordingClient& client, int64_t ms,
                     int64_t step_ms = 10) {
  RunClockUntil(
      clock, client, [] { return false; }, ms, step_ms);
}

// Connects on the manual clock: the transport paces its first flights, so
// the handshake needs the clock to move.
inline bool ConnectOnClock(ScopedQuicManualClock& clock, RecordingClient& client, uint16_t port) {
  if (client.Connect(port) != 0) return false;
  return RunClockUntil(
      clock, client, [&] { return client.HasEvent(QUIC_CONN_CONNECTED); }, 5000, 1);
}

// True once `n` more timers and waits follow the clock than `before`: a
// thread has begun a wait on it.
inline bool WaitForClockWaiters(ScopedQuicManualClock& clock, size_t before, size_t n = 1) {
  return QuicTestServer::WaitFor([&] { return clock.clock().ObserverCount() >= before + n; }, 5000);
}

}  // namespace quic_test
