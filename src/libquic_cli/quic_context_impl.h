// The context behind a quic_context handle: the caller's callback table and
// user data, the closed flag, and the client connection it owns. It turns
// the client's reports (on the worker thread) into the caller's callbacks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_event_delegate.h"
#include "libquic_cli/quic_vexo_client.h"

struct quic_context {
  std::unique_ptr<quic::QuicVexoClient> client;
  // Guards callbacks and user_data: setters run on caller threads while the
  // worker reads them. Never held while a callback runs.
  std::mutex callbacks_mutex;
  quic_event_callbacks callbacks{};
  void* user_data = nullptr;
  // Set by quic_close and destruction; from then on only read_timeout_ms is
  // called.
  std::atomic<uint8_t> closed{0};
};

namespace quic {

class QuicContextImpl : public quic_context, public QuicEventDelegate {
 public:
  QuicContextImpl() = default;
  // Closes the client when still open, then destroys it (joining the worker).
  ~QuicContextImpl() override;

  // Installs the table (all six entries, or only entries 0 to 3) unless the
  // context is open and already has an on_conn_event.
  void SetCallbacks(const quic_event_callbacks& table, bool all_entries, void* user_data);

  // QuicEventDelegate
  void OnConnectionEvent(uint64_t conn_id, int unused, int event, int reason) override;
  void OnStreamEvent(uint64_t conn_id, uint32_t stream_id, int event, int reason) override;
  int OnStreamData(uint64_t conn_id, uint32_t stream_id, const uint8_t* data, int length) override;
  void OnCryptoCache(const quic_crypto_cache& cache) override;
  int GetReadTimeout() override;
  void OnReadTimeout() override;

 private:
  struct Snapshot {
    quic_event_callbacks table;
    void* user_data;
  };
  Snapshot Take();
  bool is_closed() const { return closed.load() != 0; }
};

}  // namespace quic
