/*
 * Implements the callback gate behind each context. Every delegate method builds a Pass: it enters
 * the gate, which counts it in running_, copies the callback table under callbacks_mutex, and
 * leaves when it is destroyed. Close flips closed once, closes the client, then shuts the gate and
 * waits for running_ to reach zero. Callbacks therefore run outside every lock, yet none outlives
 * Close. GetReadTimeout is the only caller that enters with even_when_closed, so it still gets
 * through between the closed flag being set and the gate shutting.
 */
#include "libquic_cli/quic_context_impl.h"

namespace quic {

class QuicContextImpl::Pass {
 public:
  Pass(QuicContextImpl* context, bool even_when_closed)
      : context_(context), open_(context->Enter(even_when_closed)) {
    VEXO_DCHECK_RUN_ON(&context->client->loop());
    // The table is copied once for each callback; a SetCallbacks that runs during the call affects
    // only later callbacks.
    if (open_) snapshot_ = context->Take();
  }
  ~Pass() {
    // Leave runs only when Enter succeeded, which keeps running_ balanced.
    if (open_) context_->Leave();
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  explicit operator bool() const { return open_; }
  const quic_event_callbacks& table() const { return snapshot_.table; }
  void* user_data() const { return snapshot_.user_data; }

 private:
  QuicContextImpl* context_;
  bool open_;
  Snapshot snapshot_{};
};

QuicContextImpl::~QuicContextImpl() {
  if (client == nullptr) return;
  Close();
  // The worker may still be finishing an event (a read that re-arms its read
  // timer asks GetReadTimeout, which reads `client`): it ends before the
  // pointer is cleared.
  client->loop().Stop();
  client.reset();
}

void QuicContextImpl::Close() {
  // The exchange lets only the first caller close the client. Every call still shuts the gate and
  // waits for running callbacks.
  if (closed.exchange(1) == 0) client->Close();
  ShutGate();
}

bool QuicContextImpl::Enter(bool even_when_closed) {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  // Once the gate is shut, nothing enters. While the context is closed but the gate is still open,
  // only even_when_closed callers pass.
  if (gate_shut_ || (!even_when_closed && closed.load() != 0)) return false;
  ++running_;
  return true;
}

void QuicContextImpl::Leave() {
  {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    --running_;
  }
  // The notify comes after the lock is released; ShutGate re-checks running_ under the mutex, so
  // no wake is lost.
  gate_cv_.notify_all();
}

void QuicContextImpl::ShutGate() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  gate_shut_ = true;
  // Callbacks run only on the worker: there, the one running is the caller.
  if (client != nullptr && client->IsOnWorkerThread()) return;
  // The wait ends when the last Pass leaves. On the worker, the running callback is this very
  // call, so waiting for it would never end.
  gate_cv_.wait(lock, [this] { return running_ == 0; });
}

void QuicContextImpl::SetCallbacks(const quic_event_callbacks& table, bool all_entries,
                                   void* data) {
  std::lock_guard<std::mutex> lock(callbacks_mutex);
  // For example, an open context with on_conn_event set ignores a new table, while a closed
  // context accepts any table.
  if (closed.load() == 0 && callbacks.on_conn_event != nullptr) return;
  callbacks.on_conn_event = table.on_conn_event;
  callbacks.on_stream_event = table.on_stream_event;
  callbacks.on_stream_data = table.on_stream_data;
  callbacks.on_crypto_cache = table.on_crypto_cache;
  if (all_entries) {
    callbacks.on_read_timeout = table.on_read_timeout;
    callbacks.read_timeout_ms = table.read_timeout_ms;
  }
  user_data = data;
}

QuicContextImpl::Snapshot QuicContextImpl::Take() {
  std::lock_guard<std::mutex> lock(callbacks_mutex);
  return {callbacks, user_data};
}

void QuicContextImpl::OnConnectionEvent(uint64_t conn_id, int /*unused*/, int event, int reason) {
  Pass pass(this, false);
  if (pass && pass.table().on_conn_event != nullptr) {
    pass.table().on_conn_event(this, conn_id, event, reason, pass.user_data());
  }
}

void QuicContextImpl::OnStreamEvent(uint64_t conn_id, uint32_t stream_id, int event, int reason) {
  Pass pass(this, false);
  if (pass && pass.table().on_stream_event != nullptr) {
    pass.table().on_stream_event(this, conn_id, stream_id, event, reason, pass.user_data());
  }
}

int QuicContextImpl::OnStreamData(uint64_t conn_id, uint32_t stream_id, const uint8_t* data,
                                  int length) {
  Pass pass(this, false);
  // With the gate closed or no data callback, every byte counts as consumed, so the client does
  // not offer the bytes again.
  if (!pass || pass.table().on_stream_data == nullptr) return length;
  return pass.table().on_stream_data(this, conn_id, stream_id, data, length, pass.user_data());
}

void QuicContextImpl::OnCryptoCache(const quic_crypto_cache& cache) {
  Pass pass(this, false);
  if (pass && pass.table().on_crypto_cache != nullptr) {
    pass.table().on_crypto_cache(this, &cache, pass.user_data());
  }
}

int QuicContextImpl::GetReadTimeout() {
  // Asked even while a close is on its way; not once it has finished.
  Pass pass(this, true);
  // -1 tells ArmReadTimer to start no timer, because it arms only for intervals above 0.
  if (!pass || pass.table().read_timeout_ms == nullptr) return -1;
  return pass.table().read_timeout_ms(this, pass.user_data());
}

void QuicContextImpl::OnReadTimeout() {
  Pass pass(this, false);
  if (pass && pass.table().on_read_timeout != nullptr) {
    pass.table().on_read_timeout(this, pass.user_data());
  }
}

}  // namespace quic
