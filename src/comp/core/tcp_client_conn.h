// CTCPClientConn: the reliable connection over TCP, optionally with TLS. One
// command thread per connection ("<name>-tcp") runs a connect-and-receive
// loop per Connect: resolve (first IPv4 address, else the host read as a
// dotted address), connect within 3000 ms, then (with TLS) the handshake,
// on-connected, and reads into a receive buffer that is handed to on-data,
// until Disconnect, Stop, a zero read, a closed socket or a failed handshake.
// Every run ends with on-closed; a connect that fails (the socket's pending
// error is checked) or times out never reports on-connected.
//
// TLS: see tls_conn.h; the certificate is checked against the server name
// (SetServerName, else the host given to Connect). A handshake step that
// wants to read or write waits for the socket to be readable or writable.
//
// Thread rules: Start, Stop, Connect and Disconnect(true) belong to the
// owner and wait for the worker, so they must not run in a callback of this
// connection (Disconnect(true) there does not wait). Send, Wake, SetFailFast,
// MarkClosing and Disconnect(false) may run on any thread. The loop and every
// callback run on the worker. Callbacks and settings are set while no loop
// runs, or from the connection's own callbacks.
#ifndef VEXO_COMP_CORE_TCP_CLIENT_CONN_H_
#define VEXO_COMP_CORE_TCP_CLIENT_CONN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comp/core/engine_thread.h"
#include "comp/core/recv_buffer.h"
#include "comp/core/ref_obj.h"
#include "comp/core/reliable_conn.h"
#include "comp/core/tls_conn.h"
#include "platform/net_socket.h"

namespace AVE {

class CTCPClientConn : public CReliableConn {
 public:
  static constexpr int kConnectWaitMs = 3000;
  static constexpr int kRecvHalfSize = 10240;

  CTCPClientConn();
  ~CTCPClientConn() override;

  int IsQuic() override { return 0; }
  // Starts the worker; 0 (also when started already), -1 when the wake
  // event or the thread cannot be made.
  int Start(const char* name) override;
  // Ends a running loop and the worker. -1 when not started.
  int Stop() override;
  // Ends a running loop, then starts one for host:port. -1 when not started.
  int Connect(const char* host, uint16_t port) override;
  int Disconnect(bool wait) override;
  void SetOnConnected(Callback callback) override { on_connected_ = callback; }
  void SetOnClosed(Callback callback) override { on_closed_ = callback; }
  void SetOnData(DataCallback callback) override { on_data_ = callback; }
  void SetOnTimer(Callback callback) override { on_timer_ = callback; }
  void SetOnSendBlocked(Callback callback) override { on_send_blocked_ = callback; }
  void SetTimeoutProvider(Callback callback) override { timeout_provider_ = callback; }
  // Sends every byte, waiting while the socket is full (unless fail-fast is
  // set). 0; -1 (logged, and the connection is disconnected) on failure.
  int Send(const uint8_t* data, int len) override;
  int Wake() override;
  int SetFailFast() override;
  int MarkClosing() override;
  void SetChannelIndex(int index) override { channel_index_ = index; }
  void SetTls(bool on) override { tls_ = on; }
  void SetServerName(const char* name) override { server_name_ = name != nullptr ? name : ""; }

 private:
  static int LoopCommand(void* self);
  static int NoOp(void* self);
  void Loop();
  // Connects the socket; false (logged) when it cannot.
  bool ConnectSocket(int fd);
  void ReceiveLoop(int fd, CTlsConn* tls);
  int SendPlain(int fd, const uint8_t* data, int len);

  CCmdThread worker_;
  std::unique_ptr<vexo::platform::net::WakeupFd> wake_;
  std::atomic<bool> stop_{true};
  std::atomic<bool> fail_fast_{false};
  bool started_ = false;
  bool tls_ = false;
  int channel_index_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::string server_name_;

  Callback on_connected_;
  Callback on_closed_;
  DataCallback on_data_;
  Callback on_timer_;
  Callback on_send_blocked_;
  Callback timeout_provider_;

  // The socket and TLS session of the running loop, for Send.
  CCritSec send_lock_;
  int fd_ = vexo::platform::net::kInvalidFd;
  CRefPtr<CTlsConn> tls_conn_;

  CRecvBuffer recv_;  // the worker's
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_TCP_CLIENT_CONN_H_
