#include "kernel/modules/net-agent/qc_socket.h"

#include <cstring>
#include <vector>

#include "base/net/fevent.h"
#include "kernel/modules/net-agent/na_log.h"
#include "platform/net_socket.h"

namespace {
constexpr const char kClass[] = "QCSocket";
}  // namespace

std::shared_ptr<QCSocket> QCSocket::Create() { return std::shared_ptr<QCSocket>(new QCSocket()); }

QCSocket::~QCSocket() {
  VEXO_DCHECK_RUN_ON(&thread_);
  Reset();
}

void QCSocket::Reset() {
  send_buffer_.SetData(nullptr, 0);
  send_offset_ = 0;
  if (socket_ != nullptr) {
    socket_->SetSink(nullptr);
    socket_->Close();
    delete socket_;
    socket_ = nullptr;
  }
  if (connector_ != nullptr) {
    connector_->SetSink(nullptr);
    delete connector_;
    connector_ = nullptr;
  }
}

bool QCSocket::Connect(const std::string& host, unsigned short port, unsigned timeout_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  Reset();
  connector_ = CreateTCPCnnSocket();
  if (connector_ == nullptr) {
    NA_LOG(kVexoLogError, kClass, "create tcp socket failed");
    return false;
  }
  NA_LOG(kVexoLogInfo, kClass, "host:%s, port:%d, timeout:%u", host.c_str(), port, timeout_ms);
  connector_->SetSink(this);
  if (!connector_->Connect(host.c_str(), port, static_cast<int>(timeout_ms))) {
    Reset();
    return false;
  }
  return true;
}

bool QCSocket::Close() {
  VEXO_DCHECK_RUN_ON(&thread_);
  Reset();
  return true;
}

void QCSocket::OnConnect(bool ok, CVEXOITCPCnnSocket* connector, int reason) {
  VEXO_DCHECK_RUN_ON(&thread_);
  bool be_closed = !ok && reason != 0;
  NA_LOG(kVexoLogInfo, kClass, "OnConnected, success:%d, isBeClosed:%d", ok ? 1 : 0,
         be_closed ? 1 : 0);
  if (connector != connector_) return;  // a connector already replaced
  if (ok) {
    if (socket_ != nullptr) {
      socket_->SetSink(nullptr);
      socket_->Close();
      delete socket_;
      socket_ = nullptr;
    }
    socket_ = CreateTCPSocket();
    vexosocket_t handle = connector_->Detach();
    connector_->SetSink(nullptr);
    delete connector_;
    connector_ = nullptr;
    if (socket_ == nullptr) {
      vexosocket_close(handle);
      ok = false;
    } else {
      socket_->SetSink(this);
      socket_->Attach(handle);
      // Frames are small and each is written whole: without this a frame
      // written behind one the peer has not acknowledged yet (a StreamClosed
      // then the next request) waits for the peer's delayed ACK.
      socket_->SetNoDelay(true);
      socket_->SetEvent(kFEventRead | kFEventWrite, false);
    }
  }
  if (!ok) Reset();
  // The sink may drop this object from inside the call.
  std::shared_ptr<QCSocket> self = weak_from_this().lock();
  if (sink_ != nullptr) sink_->OnConnected(ok);
}

void QCSocket::OnRecv(CVEXOITCPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket != socket_) return;
  int available = socket_->Available();
  if (available <= 0) {
    NA_LOG(kVexoLogDebug, kClass, "unread_size:%u", static_cast<unsigned>(available));
    return;
  }
  std::string data(static_cast<size_t>(available), '\0');
  int received = socket_->Recv(data.data(), available);
  if (received <= 0) {
    NA_LOG(kVexoLogError, kClass, "fail to recv data, recv_size:%u",
           static_cast<unsigned>(available));
    return;
  }
  data.resize(static_cast<size_t>(received));
  std::shared_ptr<QCSocket> self = weak_from_this().lock();
  if (sink_ != nullptr) sink_->OnRecv(data);
}

void QCSocket::OnSend(CVEXOITCPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket != socket_) return;
  Flush();
}

void QCSocket::OnClose(CVEXOITCPSocket* socket) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket != socket_) return;
  NA_LOG(kVexoLogError, kClass, "OnClose");
  Reset();
  std::shared_ptr<QCSocket> self = weak_from_this().lock();
  if (sink_ != nullptr) sink_->OnConnectClose();
}

bool QCSocket::Send(const char* data, unsigned length) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (socket_ == nullptr) {
    NA_LOG(kVexoLogError, kClass, "no socket client");
    return false;
  }
  if (length == 0) return true;
  // Drop the bytes already sent once they are at least half the buffer, so
  // each byte is moved at most once per doubling.
  if (send_offset_ > 0 && send_offset_ * 2 >= send_buffer_.length()) {
    uint32_t rest = send_buffer_.length() - send_offset_;
    std::memmove(send_buffer_.data(), send_buffer_.data() + send_offset_, rest);
    send_buffer_.SetLength(rest);
    send_offset_ = 0;
  }
  send_buffer_.AppendData(data, length);
  return Flush();
}

bool QCSocket::Flush() {
  uint32_t size = send_buffer_.length() - send_offset_;
  if (size == 0 || socket_ == nullptr) return false;
  int sent = socket_->Send(send_buffer_.data() + send_offset_, static_cast<int>(size));
  NA_LOG(kVexoLogDebug, kClass, "SendData, size:%d", sent);
  if (sent > 0) {
    if (static_cast<uint32_t>(sent) < size) {
      send_offset_ += static_cast<uint32_t>(sent);
    } else {
      send_buffer_.SetData(nullptr, 0);
      send_offset_ = 0;
    }
    return true;
  }
  if (sent == 0) {
    socket_->SetEvent(kFEventWrite, false);
    return true;
  }
  // A full send buffer is the normal wait for the next write event (the
  // socket re-armed it with the send); anything else is an error.
  int error = vexo::platform::net::LastError();
  if (vexo::platform::net::IsWouldBlock(error)) return true;
  NA_LOG(kVexoLogError, kClass, "socket error");
  return false;
}
