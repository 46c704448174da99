// What a client connection reports to its context. Every method is called on
// the context's worker thread, never from inside the transport stack.
#pragma once

#include <cstdint>

#include "libquic_cli/libquic.h"

namespace quic {

class QuicEventDelegate {
 public:
  virtual ~QuicEventDelegate() = default;
  // `unused` is not forwarded to the caller.
  virtual void OnConnectionEvent(uint64_t conn_id, int unused, int event, int reason) = 0;
  virtual void OnStreamEvent(uint64_t conn_id, uint32_t stream_id, int event, int reason) = 0;
  // Bytes consumed, between 0 and `length`.
  virtual int OnStreamData(uint64_t conn_id, uint32_t stream_id, const uint8_t* data,
                           int length) = 0;
  virtual void OnCryptoCache(const quic_crypto_cache& cache) = 0;
  // Read-timer interval in milliseconds; -1 when unset.
  virtual int GetReadTimeout() = 0;
  virtual void OnReadTimeout() = 0;
};

}  // namespace quic
