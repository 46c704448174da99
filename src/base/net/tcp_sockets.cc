// The TCP connector and the TCP stream socket.
#include <string>

#include "base/log/base_report.h"
#include "base/net/fe_socket.h"
#include "base/net/socket_interfaces.h"

namespace {

// Connector around one embedded event socket: each Connect arms read, write and a time-out once,
// and pending_ lets only the first of OnWrite, OnClose or OnTimeout reach the sink.
class CVEXOTCPCnnSocket : public CVEXOFESocketSink, public CVEXOITCPCnnSocket {
 public:
  CVEXOTCPCnnSocket() { fe_.SetSink(this); }

  void SetLocalAddr(const char* ip, uint16_t port) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    local_ip_ = ip != nullptr ? ip : "";
    local_port_ = port;
  }
  void SetSink(CVEXOITCPCnnSocketSink* sink) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    sink_ = sink;
  }

  // The handle is attached before the events are armed. A failed bind is only reported, and the
  // connect then goes on from an address the system picks. The result is whether the one-shot
  // events with the time-out could be armed.
  bool Connect(const char* ipv4, uint16_t port, int timeout_ms) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    vexosocket_t s = vexosocket_create(true, kVexoFamilyIPv4);
    if (!vexosocket_is_valid(s)) return false;
    if (!local_ip_.empty() && !vexosocket_bind(s, local_ip_.c_str(), local_port_)) {
      BaseReport(kBaseReportError, "unnamed", __LINE__,
                 "CVEXOTCPCnnSocket::Connect vexosocket_bind failed.");
    }
    // A connect that cannot start closes the fresh socket here, so nothing is attached and no sink
    // call follows.
    if (!vexosocket_connect(s, ipv4, port)) {
      vexosocket_close(s);
      return false;
    }
    fe_.Attach(s);
    pending_ = true;
    return fe_.SetEventOnce(kFEventRead | kFEventWrite, timeout_ms);
  }

  // Clearing pending_ keeps any late event for this attempt from reaching the sink.
  vexosocket_t Detach() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    pending_ = false;
    return fe_.Detach();
  }

  // Events of the embedded socket. Each attempt ends with one outcome: a
  // peer that accepts and closes at once is readable without bytes and
  // writable in the same pass, and only the failure is reported.
  void OnRead() override {}  // bytes already pending: the writable outcome decides
  void OnWrite() override { Outcome(true, 0); }
  void OnClose() override { Outcome(false, 1); }
  void OnTimeout() override { Outcome(false, 0); }

 private:
  // pending_ is cleared before the sink call because the sink may delete this object, and nothing
  // here touches members after that call.
  void Outcome(bool ok, int reason) {
    if (!pending_) return;
    pending_ = false;
    if (sink_ != nullptr) sink_->OnConnect(ok, this, reason);
  }

  std::string local_ip_;
  uint16_t local_port_ = 0;
  CVEXOFESocket fe_;
  CVEXOITCPCnnSocketSink* sink_ = nullptr;
  bool pending_ = false;
};

// Stream socket whose socket_ mirrors the handle held by fe_. It is cleared on Close, Detach and a
// peer close, so Send and Recv then return -1.
class CVEXOTCPSocket : public CVEXOFESocketSink, public CVEXOITCPSocket {
 public:
  CVEXOTCPSocket() { fe_.SetSink(this); }

  void SetSink(CVEXOITCPSocketSink* sink) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    sink_ = sink;
  }
  // Write is armed together with read, so the sink gets one OnSend once the attached socket can
  // take data.
  bool Attach(vexosocket_t s) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    fe_.Attach(s);
    socket_ = s;
    return fe_.SetEvent(kFEventRead | kFEventWrite, false);
  }
  vexosocket_t Detach() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    socket_ = kVexoInvalidSocket;
    return fe_.Detach();
  }
  vexosocket_t GetSocket() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return socket_;
  }
  // Writable is re-armed before the send, so the sink hears OnSend when the socket can take more.
  // The count or error from vexosocket_send is returned as is.
  int Send(const void* data, int length) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    if (data == nullptr || length <= 0 || !vexosocket_is_valid(socket_)) return -1;
    fe_.SetEvent(kFEventRead | kFEventWrite, false);
    return vexosocket_send(socket_, data, length);
  }
  int Recv(void* buffer, int size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    if (buffer == nullptr || size <= 0 || !vexosocket_is_valid(socket_)) return -1;
    return vexosocket_recv(socket_, buffer, size);
  }
  // With no socket this reports 0 bytes waiting rather than an error.
  int Available() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_is_valid(socket_) ? vexosocket_available(socket_) : 0;
  }
  bool SetSendBuf(int size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_set_sendbuf(socket_, size);
  }
  bool GetSendBuf(int* size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_get_sendbuf(socket_, size);
  }
  bool SetRecvBuf(int size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_set_recvbuf(socket_, size);
  }
  bool GetRecvBuf(int* size) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_get_recvbuf(socket_, size);
  }
  bool SetNoDelay(bool on) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_set_nodelay(socket_, on);
  }
  bool GetLocalAddr(uint16_t* port) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_get_local_port(socket_, port);
  }
  bool GetRemoteAddr(uint16_t* port) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return vexosocket_get_peer_port(socket_, port);
  }
  bool SetEvent(int bits, bool remove) override {
    VEXO_DCHECK_RUN_ON(&fe_);
    return fe_.SetEvent(bits, remove);
  }
  bool Close() override {
    VEXO_DCHECK_RUN_ON(&fe_);
    socket_ = kVexoInvalidSocket;
    return fe_.Close();
  }

  void OnRead() override {
    if (sink_ != nullptr) sink_->OnRecv(this);
  }
  void OnWrite() override {
    if (sink_ != nullptr) sink_->OnSend(this);
  }
  // socket_ is cleared before the sink call, which may delete this object.
  void OnClose() override {
    socket_ = kVexoInvalidSocket;
    if (sink_ != nullptr) sink_->OnClose(this);
  }

 private:
  CVEXOFESocket fe_;
  vexosocket_t socket_ = kVexoInvalidSocket;
  CVEXOITCPSocketSink* sink_ = nullptr;
};

}  // namespace

// The nothrow new gives null on allocation failure instead of throwing.
CVEXOITCPCnnSocket* CreateTCPCnnSocket() { return new (std::nothrow) CVEXOTCPCnnSocket(); }
CVEXOITCPSocket* CreateTCPSocket() { return new (std::nothrow) CVEXOTCPSocket(); }
