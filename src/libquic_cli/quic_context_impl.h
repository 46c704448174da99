// The context behind a quic_context handle: the caller's callback table and
// user data, the closed flag, and the client connection it owns. It turns
// the client's reports (on the worker thread, checked with VEXO_DCHECK_RUN_ON)
// into the caller's callbacks.
//
// Every callback passes through a gate: Close marks the context closed, closes
// the client, then shuts the gate and waits for a callback still running to
// return. Once Close has returned no callback runs or is running, not even
// read_timeout_ms (which is still asked while a close is on its way).
#pragma once

#include <atomic>
#include <condition_variable>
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
  // called, until the close has finished.
  std::atomic<uint8_t> closed{0};
};

namespace quic {

class QuicContextImpl : public quic_context, public QuicEventDelegate {
 public:
  QuicContextImpl() = default;
  // Closes the context when still open, then destroys the client (joining
  // the worker). Never on the worker.
  ~QuicContextImpl() override;

  // Installs the table (all six entries, or only entries 0 to 3) unless the
  // context is open and already has an on_conn_event.
  void SetCallbacks(const quic_event_callbacks& table, bool all_entries, void* user_data);

  // The first call marks the context closed and closes the client; every
  // call returns only once no callback runs (on the worker, from inside a
  // callback, it does not wait for that callback). Blocks as long as a
  // callback does: callers must not hold a lock that their callbacks take.
  void Close();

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
  // Lets one callback through the gate (or not) and takes the table; the
  // callback runs outside every lock and Leave is called when it returns.
  class Pass;
  bool Enter(bool even_when_closed);
  void Leave();
  // Shuts the gate; waits until no callback runs unless on the worker.
  void ShutGate();
  Snapshot Take();

  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_shut_ = false;
  int running_ = 0;
};

}  // namespace quic
