// The client connection behind one context: the server identity and the
// stack configuration, the worker thread with its two command queues and
// wake-up pipes, the UDP socket, the read timer and the session.
//
// Threads: Connect's first steps and the hand-over of CreateStream,
// SendData, CloseStream, UpdateTimeouts and Close run on caller threads;
// everything else runs on the worker (checked with VEXO_DCHECK_RUN_ON). The
// destructor runs on a caller thread (never on the worker) and joins the
// worker first.
//
// Time: every time-out (the transport's alarm, the read timer, the waits of
// Close and CreateStream) is read on the clock given at construction.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libquic_cli/common/clock_timer.h"
#include "libquic_cli/common/event_loop.h"
#include "libquic_cli/common/pipe_wrapper.h"
#include "libquic_cli/common/queue.h"
#include "libquic_cli/common/quic_clock.h"
#include "libquic_cli/common/semaphore.h"
#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_event_delegate.h"
#include "libquic_cli/quic_vexo_client_session.h"
#include "libquic_cli/quic_vexo_crypto_config.h"
#include "libquic_cli/quic_vexo_packet_writer.h"

struct event;

namespace quic {

struct QuicClientSetUp {
  int32_t qsize = 0;
  int32_t hs_timeout = 0;
  int32_t idle_timeout = 0;
  int64_t rto_policy = -1;  // 0, 1, 2; anything else: not given
};

class QuicVexoClient : public QuicVexoClientSession::Visitor {
 public:
  static constexpr int32_t kCmdQueueCapacity = 100;
  static constexpr int32_t kDefaultMsgQueueCapacity = 1024;
  static constexpr int kCmdBatch = 20;
  static constexpr int kMsgBatch = 10;
  static constexpr int kMaxDatagramsPerRead = 11;
  // Each of the two close attempts waits this long for the worker.
  static constexpr int64_t kCloseWaitMs = 1000;
  // A CreateStream from another thread waits this long for the worker.
  static constexpr int64_t kCreateStreamWaitMs = 2000;

  // `clock` must outlive the client.
  QuicVexoClient(QuicEventDelegate* context, const QuicClock* clock, bool quic_crypto,
                 uint32_t version_mask, std::string alpn, std::string root_certs_pem);
  ~QuicVexoClient() override;
  QuicVexoClient(const QuicVexoClient&) = delete;
  QuicVexoClient& operator=(const QuicVexoClient&) = delete;

  // Start-up set-up: the two wake-up pipes, the queue sizes and the stack
  // configuration. 0, or -1 when a pipe cannot be made.
  int SetUp(const QuicClientSetUp& set_up);
  // Before Connect only (test switch).
  void set_verify_peer(bool verify) { crypto_config_.set_verify_peer(verify); }

  // Caller thread: stores the server, seeds the cached server state from
  // `cache` (may be null), chooses the connection id and starts the worker,
  // which builds the connection before running its loop. 0, or -1 for a null
  // host or a worker that cannot start. Does nothing (0) once the worker
  // runs.
  int Connect(const char* host, uint16_t port, const char* address,
              const quic_crypto_cache* cache = nullptr);
  // Waits for the worker's answer (unless called on the worker), at most
  // kCreateStreamWaitMs on the clock: QUIC_STREAM_CREATE_TIMED_OUT at the
  // bound, and the request is withdrawn, so no stream is opened for it later.
  int CreateStream(uint32_t* stream_id);
  // 0 queued, -2 the msg queue is full, -1 the worker cannot be woken.
  int SendData(uint32_t stream_id, const uint8_t* data, int32_t length);
  int CloseStream(uint32_t stream_id);
  int UpdateTimeouts(int32_t ping_s, int32_t idle_s);
  // Only the first call acts. From another thread it returns once the
  // worker has handled the close, or after two waits of kCloseWaitMs on the
  // clock with the event loop broken by force; the caller's callbacks are
  // the context's business (QuicContextImpl).
  int Close();

  uint64_t connection_id() const { return connection_id_.load(); }
  bool IsOnWorkerThread() const { return loop_.IsOnLoopThread(); }
  const QuicClock* clock() const { return clock_; }
  EventLoop& loop() { return loop_; }

  // QuicVexoClientSession::Visitor
  void OnConnectionClosed(uint64_t conn_id, int error, const std::string& details) override;

 private:
  // Worker side.
  void CreateConnection();
  bool CreateUdpSocket();
  void OnSocketReadable();
  static void OnSocketReadableThunk(int fd, short what, void* arg);
  void OnReadTimer();
  void ArmReadTimer();
  void OnCmdPipe();
  void OnMsgPipe();
  // Handles a batch taken from a queue; false once a close was handled.
  void HandleBatch(std::vector<ClientCmd>* batch, bool from_msg_queue);
  int CreateStreamOnWorker(uint32_t* stream_id);
  void ApplyTimeouts(int32_t ping_s, int32_t idle_s);
  void CloseOnWorker();
  void ReleaseWaitingCallers();
  void SeedCryptoCache(const quic_crypto_cache& cache);

  // The clock time `ms` milliseconds from now.
  int64_t Deadline(int64_t ms) const { return clock_->NowNanos() + ms * 1000000; }
  // Caller side: push plus wake-up byte. 0, -2 refused, -1 no wake-up.
  int Post(ClientCmd cmd, bool msg_queue, bool front);

  QuicEventDelegate* context_;
  QuicSessionConfig config_;
  QuicVexoCryptoConfig crypto_config_;
  const QuicClock* clock_;
  EventLoop loop_;

  std::string host_;
  std::string address_;
  uint16_t port_ = 0;
  sockaddr_storage server_addr_{};
  socklen_t server_addr_len_ = 0;
  sockaddr_storage local_addr_{};
  socklen_t local_addr_len_ = 0;

  int socket_ = -1;
  event* read_event_ = nullptr;
  ClockTimer read_timer_;
  int read_timeout_ms_ = -1;
  std::vector<uint8_t> receive_buffer_;
  std::unique_ptr<QuicVexoPacketWriter> writer_;
  std::unique_ptr<QuicVexoClientSession> session_;

  Queue cmd_queue_;
  Queue msg_queue_;
  PipeWrapper cmd_pipe_;
  PipeWrapper msg_pipe_;
  std::atomic<int64_t> cmd_sent_{0};
  std::atomic<int64_t> cmd_processed_{0};
  std::atomic<int64_t> msg_sent_{0};
  std::atomic<int64_t> msg_processed_{0};

  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> connection_id_{0};
  int32_t rto_policy_ = 0;
  Semaphore close_semaphores_[2];
};

}  // namespace quic
