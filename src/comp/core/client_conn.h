// CClientConn: the engine's datagram client connection. Its owner hands it
// whole packets and receives whole packets in data buffers. Implementations:
// CUDPClientConn (a connected UDP socket, udp_client_conn.h) and
// CTCPClientConnWrapper (packets framed over TCP, tcp_client_conn_wrapper.h).
//
// Thread rules (every implementation): Init, SetServer, SetLocalPort, Start
// and Stop belong to the owner, one thread at a time, and Stop must not be
// called from one of the connection's callbacks. Send, Wake and MarkClosing
// may be called from any thread. The callbacks run on the connection's own
// worker thread.
#ifndef VEXO_COMP_CORE_CLIENT_CONN_H_
#define VEXO_COMP_CORE_CLIENT_CONN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "comp/core/data_buffer.h"
#include "comp/core/engine_callback.h"

namespace AVE {

// The six callbacks of a client connection. on_data must be set before
// Start; the others may stay unset.
struct ClientConnCallbacks {
  // (context, buffer, source IPv4 address in network order, source port in
  // host order). The buffer is the connection's own and is overwritten by
  // the next packet. The TCP wrapper passes address 0 and the server port.
  CallbackOf<int, CDataBufferImpl*, uint32_t, uint16_t> on_data;
  Callback on_connected;
  Callback on_closed;
  // Milliseconds to wait for the next packet.
  Callback timeout_provider;
  // A wait for packets timed out (UDP only).
  Callback on_timer;
  // A send had to wait for the socket (TCP wrapper only).
  Callback on_send_blocked;
};

// Kind of a connection from its owner's name: 0 for a name beginning with
// "sink" (the publisher's side), 1 for "src" (the player's), -1 otherwise;
// case is ignored.
int ClientConnKindFromName(const char* name);

class CClientConn {
 public:
  explicit CClientConn(int kind) : kind_(kind) {}
  virtual ~CClientConn() = default;
  CClientConn(const CClientConn&) = delete;
  CClientConn& operator=(const CClientConn&) = delete;

  // Stores the callbacks. 0.
  virtual int Init(const ClientConnCallbacks& callbacks) {
    callbacks_ = callbacks;
    return 0;
  }
  virtual int Reserved1() { return 0; }
  // Drops every datagram waiting to be sent. 0.
  virtual int ClearSendQueue() = 0;
  // Starts the worker named after `name` and connects. 0 or -1.
  virtual int Start(const char* name) = 0;
  virtual int SetFailFast() = 0;
  // Ends the connection and its worker; waits for them.
  virtual int Stop() = 0;
  // Sends one packet; a negative result when it cannot.
  virtual int Send(const uint8_t* data, int len) = 0;
  virtual int Reserved2() { return 0; }
  // Asks the worker to end at its next wake-up, without waiting.
  virtual int MarkClosing() = 0;
  // Wakes the worker, which then re-reads its time-out.
  virtual void Wake() = 0;
  // Local port to bind before connecting (0: none).
  virtual int SetLocalPort(uint16_t port) {
    local_port_ = port;
    return 0;
  }
  // Replaces the server host and port that the next Start connects to.
  virtual int SetServer(const char* host, int port) {
    server_host_ = host != nullptr ? host : "";
    server_port_ = port;
    return 0;
  }
  virtual const char* GetServerHost() { return server_host_.c_str(); }

  int kind() const { return kind_; }
  void SetChannelIndex(int index) { channel_index_ = index; }
  int channel_index() const { return channel_index_; }

 protected:
  const int kind_;
  ClientConnCallbacks callbacks_;
  int channel_index_ = -1;
  std::atomic<bool> stop_{false};
  uint16_t local_port_ = 0;
  std::string server_host_;
  int server_port_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CLIENT_CONN_H_
