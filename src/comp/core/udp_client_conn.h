// CUDPClientConn: the datagram client connection over a connected IPv4 UDP
// socket. A task queue's worker ("<name>-udp") runs the connect-and-receive
// loop: socket, buffer sizes, optional bind, resolve and connect, then
// on-connected, then one datagram at a time into the connection's pooled
// buffer and on to on-data, until Stop, MarkClosing, a receive error or a
// zero-length read; on-closed ends every run, connected or not.
//
// A datagram larger than the receive room (6144 bytes) is a receive error
// and ends the connection; nothing reads past the room. An ICMP error that
// the connected socket reports (port unreachable) is one too.
//
// Sending: a send that would block is queued (a copy, at most 256) only on a
// connection of kind 0 (sink); the queue is flushed, oldest first, before
// each later datagram, so datagrams leave in order. Kinds 1 and -1 queue
// nothing.
//
// Thread rules: see client_conn.h. The loop and every callback run on the
// worker; Send runs on the caller's thread under the send lock, which also
// guards the socket against being closed under it.
#ifndef VEXO_COMP_CORE_UDP_CLIENT_CONN_H_
#define VEXO_COMP_CORE_UDP_CLIENT_CONN_H_

#include <atomic>
#include <memory>

#include "comp/core/client_conn.h"
#include "comp/core/data_buffer.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_obj.h"
#include "comp/core/task_queue.h"
#include "platform/net_socket.h"

namespace AVE {

class CUDPClientConn : public CClientConn {
 public:
  static constexpr int kMaxQueued = 256;
  static constexpr int kRecvRoom = 6144;
  static constexpr int kFirstTimeoutMs = 100;

  explicit CUDPClientConn(int kind);
  // Stops the loop and the worker.
  ~CUDPClientConn() override;

  int ClearSendQueue() override;
  // Stops a running loop, then starts the worker and posts the loop. 0; -1
  // when the wake event cannot be made.
  int Start(const char* name) override;
  int SetFailFast() override { return 0; }
  int Stop() override;
  // The bytes sent, or a negative result (the datagram may then be queued).
  int Send(const uint8_t* data, int len) override;
  int MarkClosing() override;
  void Wake() override;

  // Datagrams waiting in the send queue.
  int QueuedCount();

 private:
  static int LoopTask(void* self);
  void Loop();
  // Opens, sizes, binds and connects the socket; -1 (logged) on failure.
  int OpenAndConnect();
  void ReceiveLoop();
  // Queues a copy of the datagram when there is room; lock held.
  void QueueCopyLocked(const uint8_t* data, int len);

  CTaskQueue queue_;
  std::unique_ptr<vexo::platform::net::WakeupFd> wake_;
  int fd_ = vexo::platform::net::kInvalidFd;  // written under send_lock_
  vexo::platform::net::Address server_address_;
  int last_send_error_ = 0;
  CCritSec send_lock_;
  CObjPool<CDataFrame> frame_pool_;
  GenericQueue::CNodeList send_queue_;
  CPooledDataBuffer recv_buffer_;  // the worker's
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_UDP_CLIENT_CONN_H_
