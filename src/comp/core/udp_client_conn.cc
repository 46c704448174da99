/*
 * Runs a connected UDP client. Start posts Loop onto the task queue's worker, and Loop opens the
 * socket, reports on-connected, runs ReceiveLoop, and always ends with on-closed and closing the
 * socket. Stop and MarkClosing set the shared stop flag; Stop also signals the wake descriptor
 * that ReceiveLoop polls beside the socket. Send runs on other threads and shares fd_, the send
 * queue and the frame pool with the worker under send_lock_.
 */
#include "comp/core/udp_client_conn.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comp/core/conn_util.h"
#include "comp/core/engine_log.h"
#include "platform/thread_check.h"

namespace AVE {

namespace net = vexo::platform::net;

CUDPClientConn::CUDPClientConn(int kind) : CClientConn(kind) {}

CUDPClientConn::~CUDPClientConn() {
  Stop();
  CAutoLock lock(&send_lock_);
  while (!send_queue_.Empty()) frame_pool_.Put(static_cast<CDataFrame*>(send_queue_.PopFront()));
  frame_pool_.Clear();
}

int CUDPClientConn::Start(const char* name) {
  // Stopping first keeps a restart from leaving an earlier loop running beside the new one. The
  // task queue's thread is started only when it is stopped, so one thread serves every restart.
  Stop();
  wake_ = std::make_unique<net::WakeupFd>();
  if (!wake_->valid()) {
    wake_.reset();
    return -1;
  }
  stop_.store(false);
  if (queue_.GetState() == CTaskQueue::kStopped) {
    const std::string thread_name = WorkerName(name, "udp");
    queue_.Start(thread_name.c_str());
  }
  queue_.PostTask(Callback{this, &CUDPClientConn::LoopTask});
  return 0;
}

int CUDPClientConn::Stop() {
  stop_.store(true);
  // The signal makes a blocked Poll in ReceiveLoop return at once. The wake descriptor is released
  // only after the queue is stopped, because the loop polls it.
  Wake();
  queue_.Stop();
  wake_.reset();
  return 0;
}

int CUDPClientConn::MarkClosing() {
  // Sets only the flag: the loop sees it when its current Poll returns on data, the wake signal or
  // the timeout.
  stop_.store(true);
  return 0;
}

void CUDPClientConn::Wake() {
  if (wake_ != nullptr) wake_->Signal();
}

int CUDPClientConn::ClearSendQueue() {
  CAutoLock lock(&send_lock_);
  while (!send_queue_.Empty()) frame_pool_.Put(static_cast<CDataFrame*>(send_queue_.PopFront()));
  frame_pool_.Clear();
  frame_pool_.Reserve(0, 0, 0);
  return 0;
}

int CUDPClientConn::QueuedCount() {
  CAutoLock lock(&send_lock_);
  return send_queue_.Count();
}

int CUDPClientConn::LoopTask(void* self) {
  static_cast<CUDPClientConn*>(self)->Loop();
  return 0;
}

int CUDPClientConn::OpenAndConnect() {
  const int fd = net::OpenSocket(net::Family::kIPv4, net::SocketKind::kDatagram);
  if (fd < 0) return -1;
  {
    CAutoLock lock(&send_lock_);
    // Published under the send lock so that Send on another thread sees the new socket. On any
    // later failure fd_ stays set, and Loop closes it.
    fd_ = fd;
  }
  TuneSocketBuffer(fd, net::Option::kSendBuffer, "[Info] udp conn -- socket send buffer size: %d\n",
                   "[Info] udp conn -- socket send buffer resize: %d\n");
  TuneSocketBuffer(fd, net::Option::kRecvBuffer, "[Info] udp conn -- socket rcv buffer size: %d\n",
                   "[Info] udp conn -- socket rcv buffer resize: %d\n");
  if (local_port_ != 0) {
    net::Address any;
    any.port = local_port_;
    if (net::Bind(fd, any) != 0) {
      LogPrint("[ERROR] udp-client-conn: error bind to local port [%d] err=[%d]\n", local_port_,
               net::LastError());
      return -1;
    }
  }
  // Without a server host the socket is left unconnected, and the open still counts as success.
  if (server_host_.empty()) return 0;
  if (!ResolveIPv4(server_host_.c_str(), static_cast<uint16_t>(server_port_), &server_address_,
                   "[ERROR] udp-client-conn: error lookup host [%s] err[%d]\n")) {
    return -1;
  }
  const std::string text = net::FormatAddress(server_address_);
  if (channel_index_ == -1) {
    LogPrint("[INFO] udp-client-conn: connecting to server [%s] Publisher...\n", text.c_str());
  } else {
    LogPrint("[INFO] udp-client-conn: connecting to server [%s] Channel_Index:%d...\n",
             text.c_str(), channel_index_);
  }
  if (net::Connect(fd, server_address_) == net::ConnectResult::kFailed) {
    if (channel_index_ == -1) {
      LogPrint("[ERROR] udp-client-conn: connect to server failed [%d]  Publisher\n",
               net::LastError());
    } else {
      LogPrint("[ERROR] udp-client-conn: connect to server failed [%d]  Channel_Index:%d\n",
               net::LastError(), channel_index_);
    }
    return -1;
  }
  net::Address local;
  if (net::LocalAddress(fd, &local)) {
    LogPrint("[Info] udp-client-conn: local port: %d\n", local.port);
  }
  return 0;
}

void CUDPClientConn::Loop() {
  VEXO_DCHECK_RUN_ON(&queue_);
  if (OpenAndConnect() == 0) {
    callbacks_.on_connected.Call();
    ReceiveLoop();
  }
  callbacks_.on_closed.Call();
  int fd;
  {
    // Taking the descriptor and marking it invalid under the send lock keeps a concurrent Send
    // from using it once it is closed below.
    CAutoLock lock(&send_lock_);
    fd = fd_;
    fd_ = net::kInvalidFd;
  }
  if (fd >= 0) net::CloseSocket(fd);
  recv_buffer_.Reset();
}

void CUDPClientConn::ReceiveLoop() {
  // Starts at 100 ms; when timeout_provider is set, it supplies a new timeout before each Poll. A
  // Poll that returns 0 fires on_timer instead.
  int timeout = kFirstTimeoutMs;
  net::PollEntry entries[2];
  entries[0].fd = fd_;
  entries[0].events = net::kPollIn;
  entries[1].fd = wake_->fd();
  entries[1].events = net::kPollIn;
  while (!stop_.load()) {
    if (callbacks_.timeout_provider.IsSet()) timeout = callbacks_.timeout_provider.Call();
    const int ready = net::Poll(entries, 2, timeout);
    if (ready == 0) {
      callbacks_.on_timer.Call();
      continue;
    }
    // A failed Poll counts as no socket event, so the loop only drains the wake descriptor and
    // polls again.
    const short socket_events = ready > 0 ? entries[0].revents : 0;
    if ((socket_events & (net::kPollIn | net::kPollError)) != 0) {
      // A block with room for the largest datagram the loop takes.
      CDataBufferImpl& b = recv_buffer_;
      const bool has_room = b.block[0] && b.block[0]->Capacity() - b.offset[0] >= kRecvRoom;
      // An existing block is first resized to the room, and a new block is allocated when there is
      // none or the resize fails. If that fails too, a 5 ms wait on the wake descriptor still lets
      // Stop break in before the retry.
      if (!has_room && (!b.block[0] || b.Resize(kRecvRoom) != 0) && b.Allocate(kRecvRoom) != 0) {
        LogPrint("[Warnning] udp -- can not get packet buffer.\n");
        net::PollEntry pause{wake_->fd(), net::kPollIn, 0};
        net::Poll(&pause, 1, 5);
        continue;
      }
      b.data[0] = b.block[0]->Data() + b.offset[0];
      const int room = b.block[0]->Capacity() - b.offset[0];
      // A datagram larger than the room fails the receive as too long.
      const int pending = net::Available(fd_);
      long n;
      int error = 0;
      if (pending > room) {
        n = -1;
        error = 90;  // EMSGSIZE
      } else {
        net::Address from;
        n = net::RecvFrom(fd_, b.data[0], static_cast<size_t>(room), &from);
        if (n < 0) error = net::LastError();
        if (n > 0) {
          b.length[0] = static_cast<int32_t>(n);
          uint32_t address;
          std::memcpy(&address, from.ip, 4);
          callbacks_.on_data.Call(&b, address, from.port);
          continue;
        }
      }
      if (n < 0) {
        // Would-block and interrupted receives retry; any other error, including the oversize
        // case, ends the loop.
        if (net::IsWouldBlock(error) || net::IsInterrupted(error)) continue;
        LogPrint("[ERROR] udp-client-conn: recv error [%d]\n", error);
        break;
      }
      LogPrint("[INFO] udp-client-conn: receive zero\n");
      break;
    }
    if ((socket_events & (net::kPollHangUp | net::kPollInvalid)) != 0) {
      LogPrint("[INFO] udp-client-conn: close by peer\n");
      break;
    }
    wake_->Drain();
  }
}

void CUDPClientConn::QueueCopyLocked(const uint8_t* data, int len) {
  // The datagram is dropped without notice when 256 are queued, no pooled frame is free, or the
  // copy fails; a frame whose copy failed goes back to the pool.
  if (send_queue_.Count() >= kMaxQueued) return;
  CDataFrame* frame = frame_pool_.Get();
  if (frame == nullptr) return;
  if (frame->Assign(data, len) != 0) {
    frame_pool_.Put(frame);
    return;
  }
  send_queue_.PushBack(frame);
}

int CUDPClientConn::Send(const uint8_t* data, int len) {
  if (data == nullptr || len < 0) return -1;
  CAutoLock lock(&send_lock_);
  // Queued datagrams go out first, oldest first, so the new one never overtakes them. Example:
  // with two queued, the first sends and the second would block; it stays at the head, the new
  // datagram is queued behind it, and the negative result returns.
  if (!send_queue_.Empty()) {
    while (!send_queue_.Empty()) {
      auto* frame = static_cast<CDataFrame*>(send_queue_.Front());
      const long sent = net::Send(fd_, frame->data[0], static_cast<size_t>(frame->length[0]));
      if (sent < 0) {
        const int error = net::LastError();
        last_send_error_ = error;
        // A frame that fails for a reason other than would-block is dropped, so it is not retried
        // again and again.
        if (!net::IsWouldBlock(error)) {
          send_queue_.Remove(frame);
          frame_pool_.Put(frame);
        }
        QueueCopyLocked(data, len);
        LogPrint("[Info] udp-client-conn: send queue remain size: %d error [%d]\n",
                 send_queue_.Count(), error);
        return static_cast<int>(sent);
      }
      send_queue_.Remove(frame);
      frame_pool_.Put(frame);
    }
  }
  const long sent = net::Send(fd_, data, static_cast<size_t>(len));
  if (sent < 0) {
    const int error = net::LastError();
    last_send_error_ = error;
    LogPrint("[ERROR] udp-client-conn: send error [%d]\n", error);
    // Only kind 0 queues on would-block. With other errors or other kinds the datagram is lost,
    // though last_send_error_ keeps the error.
    if (net::IsWouldBlock(error) && kind_ == 0) QueueCopyLocked(data, len);
  }
  return static_cast<int>(sent);
}

}  // namespace AVE
