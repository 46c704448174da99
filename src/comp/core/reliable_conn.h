// CReliableConn: the engine's byte-stream client connection. It is started
// under a name, connects to a host and port, hands received bytes to its
// data callback, sends bytes, and reports connected, closed and send-blocked
// through callbacks. Implementations: CTCPClientConn (TCP, optionally TLS,
// tcp_client_conn.h) and CQuicClientConn (one QUIC stream,
// quic_client_conn.h).
//
// Callbacks: on-connected (context); on-closed (context); on-data (context,
// bytes, length) -> bytes consumed (bytes it leaves are offered again with
// the next ones; a negative result drops them); on-send-blocked (context);
// on-timer (context); time-out provider (context) -> milliseconds.
//
// Each Connect ends in exactly one on-closed, with or without an on-connected
// before it. Thread rules: see each implementation.
#ifndef VEXO_COMP_CORE_RELIABLE_CONN_H_
#define VEXO_COMP_CORE_RELIABLE_CONN_H_

#include <cstdint>

#include "comp/core/engine_callback.h"

namespace AVE {

class CReliableConn {
 public:
  using DataCallback = CallbackOf<int, const uint8_t*, int>;
  // {connection, a function that calls Send}.
  using SendFunction = CallbackOf<int, const uint8_t*, int>;

  CReliableConn() = default;
  virtual ~CReliableConn() = default;
  CReliableConn(const CReliableConn&) = delete;
  CReliableConn& operator=(const CReliableConn&) = delete;

  virtual int IsQuic() = 0;
  virtual int Start(const char* name) = 0;
  virtual int Stop() = 0;
  virtual int Connect(const char* host, uint16_t port) = 0;
  virtual int Disconnect(bool wait) = 0;
  virtual void SetOnConnected(Callback callback) = 0;
  virtual void SetOnClosed(Callback callback) = 0;
  virtual void SetOnData(DataCallback callback) = 0;
  SendFunction GetSendFunction() { return SendFunction{this, &CReliableConn::SendThunk}; }
  virtual void SetOnTimer(Callback callback) = 0;
  virtual void SetOnSendBlocked(Callback callback) = 0;
  virtual void SetTimeoutProvider(Callback callback) = 0;
  virtual int Send(const uint8_t* data, int len) = 0;
  virtual int Wake() = 0;
  virtual int SetFailFast() = 0;
  virtual int MarkClosing() = 0;
  virtual void SetChannelIndex(int index) = 0;
  // Two status values; both stay -1.
  int GetStatus(int* a, int* b) {
    if (a != nullptr) *a = -1;
    if (b != nullptr) *b = -1;
    return 0;
  }
  // Selects TLS for the next Connect (TCP only).
  virtual void SetTls(bool /*on*/) {}
  // The server's name for the handshake's certificate check and SNI, when it
  // differs from the address that Connect is given.
  virtual void SetServerName(const char* /*name*/) {}

 private:
  static int SendThunk(void* self, const uint8_t* data, int len) {
    return static_cast<CReliableConn*>(self)->Send(data, len);
  }
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_RELIABLE_CONN_H_
