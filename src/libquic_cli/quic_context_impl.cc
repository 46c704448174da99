#include "libquic_cli/quic_context_impl.h"

namespace quic {

QuicContextImpl::~QuicContextImpl() {
  if (client == nullptr) return;
  if (closed.exchange(1) == 0) client->Close();
  client.reset();
}

void QuicContextImpl::SetCallbacks(const quic_event_callbacks& table, bool all_entries,
                                   void* data) {
  std::lock_guard<std::mutex> lock(callbacks_mutex);
  if (!is_closed() && callbacks.on_conn_event != nullptr) return;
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
  if (is_closed()) return;
  const Snapshot s = Take();
  if (s.table.on_conn_event != nullptr)
    s.table.on_conn_event(this, conn_id, event, reason, s.user_data);
}

void QuicContextImpl::OnStreamEvent(uint64_t conn_id, uint32_t stream_id, int event, int reason) {
  if (is_closed()) return;
  const Snapshot s = Take();
  if (s.table.on_stream_event != nullptr) {
    s.table.on_stream_event(this, conn_id, stream_id, event, reason, s.user_data);
  }
}

int QuicContextImpl::OnStreamData(uint64_t conn_id, uint32_t stream_id, const uint8_t* data,
                                  int length) {
  if (is_closed()) return length;
  const Snapshot s = Take();
  if (s.table.on_stream_data == nullptr) return length;
  return s.table.on_stream_data(this, conn_id, stream_id, data, length, s.user_data);
}

void QuicContextImpl::OnCryptoCache(const quic_crypto_cache& cache) {
  if (is_closed()) return;
  const Snapshot s = Take();
  if (s.table.on_crypto_cache != nullptr) s.table.on_crypto_cache(this, &cache, s.user_data);
}

int QuicContextImpl::GetReadTimeout() {
  const Snapshot s = Take();
  if (s.table.read_timeout_ms == nullptr) return -1;
  return s.table.read_timeout_ms(this, s.user_data);
}

void QuicContextImpl::OnReadTimeout() {
  if (is_closed()) return;
  const Snapshot s = Take();
  if (s.table.on_read_timeout != nullptr) s.table.on_read_timeout(this, s.user_data);
}

}  // namespace quic
