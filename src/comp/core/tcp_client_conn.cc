/*
 * Runs a TCP client connection, optionally wrapped in TLS, on its own command thread. Start makes
 * a wakeup event and the worker, and Connect posts Loop to that worker. Loop opens and connects a
 * socket, attaches TLS when enabled, publishes the socket for Send under send_lock_, reads in
 * ReceiveLoop until stop_ is set or the stream ends, and then reports on_closed_. Disconnect and
 * Stop set stop_ and fail_fast_ and signal the wakeup event so that a blocked poll returns. A
 * no-op Send to the worker then waits for the loop to finish, because the worker runs its commands
 * in order.
 */
#include "comp/core/tcp_client_conn.h"

#include "comp/core/conn_util.h"
#include "comp/core/engine_log.h"
#include "platform/thread_check.h"

namespace AVE {

namespace net = vexo::platform::net;

CTCPClientConn::CTCPClientConn() = default;

// Ends any running loop and the worker before the members they use are destroyed; on an object
// never started, Stop returns -1 and does nothing.
CTCPClientConn::~CTCPClientConn() { Stop(); }

int CTCPClientConn::Start(const char* name) {
  if (started_) return 0;
  // The wake event must exist before the worker, since every poll in the loop also watches its
  // descriptor; on either failure started_ stays false.
  wake_ = std::make_unique<net::WakeupFd>();
  if (!wake_->valid()) {
    wake_.reset();
    return -1;
  }
  const std::string thread_name = WorkerName(name, "tcp");
  if (worker_.Start(thread_name.c_str(), kPriorityNormal) != 0) {
    wake_.reset();
    return -1;
  }
  started_ = true;
  return 0;
}

int CTCPClientConn::Stop() {
  if (!started_) return -1;
  // The NoOp sent next queues behind any running Loop, so it returns only once that loop has
  // ended; its result becomes Stop's result.
  Disconnect(false);
  const int result = worker_.Send(this, &CTCPClientConn::NoOp);
  worker_.Stop();
  started_ = false;
  wake_.reset();
  return result;
}

int CTCPClientConn::Connect(const char* host, uint16_t port) {
  if (!started_ || host == nullptr) return -1;
  // Waits for a previous loop to end, so host_, port_ and the flags are not changed under it.
  Disconnect(true);
  host_ = host;
  port_ = port;
  // Cleared only after the old loop is gone; left set, the new loop would leave ReceiveLoop at
  // once.
  stop_.store(false);
  fail_fast_.store(false);
  // Post does not wait; the outcome arrives through on_connected_ and on_closed_.
  return worker_.Post(this, &CTCPClientConn::LoopCommand, nullptr, nullptr);
}

int CTCPClientConn::Disconnect(bool wait) {
  // Both flags are set so the receive loop ends and a blocked plain send gives up instead of
  // waiting; Wake breaks a poll in ConnectSocket or ReceiveLoop.
  stop_.store(true);
  fail_fast_.store(true);
  Wake();
  // On the worker itself the loop ends once the running callback returns.
  if (wait && started_ && !worker_.IsCurrent()) worker_.Send(this, &CTCPClientConn::NoOp);
  return 0;
}

int CTCPClientConn::Wake() {
  if (wake_ != nullptr) wake_->Signal();
  return 0;
}

int CTCPClientConn::SetFailFast() {
  // Unlike Disconnect, no wake signal is sent, so a blocked poll keeps waiting until its timeout
  // or a socket event.
  fail_fast_.store(true);
  stop_.store(true);
  return 0;
}

int CTCPClientConn::MarkClosing() { return SetFailFast(); }

int CTCPClientConn::NoOp(void*) { return 0; }

// The worker hands the object back as void*, so this static function restores the type and runs
// the loop.
int CTCPClientConn::LoopCommand(void* self) {
  static_cast<CTCPClientConn*>(self)->Loop();
  return 0;
}

bool CTCPClientConn::ConnectSocket(int fd) {
  net::Address address;
  if (!ResolveIPv4(host_.c_str(), port_, &address,
                   "[ERROR] tcp-client: error lookup host [%s] err[%d]\n")) {
    return false;
  }
  const std::string text = net::FormatAddress(address);
  if (channel_index_ == -1) {
    LogPrint("[INFO] tcp-client: connecting to server [%s] Publisher...\n", text.c_str());
  } else {
    LogPrint("[INFO] tcp-client: connecting to server [%s] Channel_Index:%d...\n", text.c_str(),
             channel_index_);
  }
  // Old signals, such as one from the Disconnect inside Connect, are drained first so they cannot
  // abort the wait below; a Disconnect after the drain is caught either by the stop_ check or by
  // the poll.
  wake_->Drain();
  if (stop_.load()) return false;
  const net::ConnectResult started = net::Connect(fd, address);
  if (started == net::ConnectResult::kFailed) {
    LogPrint("[INFO] tcp-conn: connect error: %d.\n", net::LastError());
    return false;
  }
  if (started == net::ConnectResult::kInProgress) {
    // The socket is writable once the connect ends; the wake descriptor lets Disconnect cut the
    // wait short of kConnectWaitMs (3000 ms).
    net::PollEntry entries[2] = {{fd, net::kPollOut, 0}, {wake_->fd(), net::kPollIn, 0}};
    const int ready = net::Poll(entries, 2, kConnectWaitMs);
    if (ready == 0) {
      LogPrint("[INFO] tcp-conn: connect wait event timeout.\n");
      return false;
    }
    // A wake signal with no socket event counts as an abort, and it is drained so it does not
    // carry over.
    if (ready < 0 || (entries[0].revents == 0 && entries[1].revents != 0)) {
      LogPrint("[INFO] tcp-conn: connect wait event abort.\n");
      wake_->Drain();
      return false;
    }
    if ((entries[0].revents & net::kPollOut) == 0 &&
        (entries[0].revents & (net::kPollError | net::kPollHangUp)) == 0) {
      LogPrint("[INFO] tcp-conn: connect wait event error: %#x.\n", entries[0].revents);
      return false;
    }
    // Writable also means failed: the socket's pending error tells.
    const int error = net::TakePendingError(fd);
    if (error != 0) {
      LogPrint("[INFO] tcp-conn: connect error: %d.\n", error);
      return false;
    }
  }
  // Nagle is turned off so that small frames go out at once.
  net::SetOption(fd, net::Option::kNoDelay, 1);
  return true;
}

void CTCPClientConn::Loop() {
  VEXO_DCHECK_RUN_ON(&worker_);
  const int fd = net::OpenSocket(net::Family::kIPv4, net::SocketKind::kStream);
  // Even this early failure reports on_closed_, so each run posted by Connect ends with exactly
  // one on_closed_.
  if (fd < 0) {
    LogPrint("[ERROR] tcp-client: socket error [%d]\n", net::LastError());
    on_closed_.Call();
    return;
  }
  net::SetOption(fd, net::Option::kReuseAddress, 1);
  CRefPtr<CTlsConn> tls;
  bool ok = ConnectSocket(fd);
  if (ok && tls_) {
    tls.Reset(new CTlsConn());
    int error = 0;
    std::string text;
    const char* name = server_name_.empty() ? host_.c_str() : server_name_.c_str();
    const int result = tls->Attach(fd, name, &error, &text);
    if (result != 1) {
      LogPrint("[INFO] tcp-conn: TLS_setfd failed: %d %d [%s], fd: %d.\n", result, error,
               text.c_str(), fd);
      ok = false;
    }
  }
  // The socket and session are published together under the lock, so Send never sees one without
  // the other.
  if (ok) {
    {
      CAutoLock lock(&send_lock_);
      fd_ = fd;
      tls_conn_ = tls;
    }
    // With TLS, on_connected_ is held back until the handshake completes in ReceiveLoop.
    if (!tls) on_connected_.Call();
    ReceiveLoop(fd, tls.Get());
  }
  // Sends stop before the close is reported.
  {
    CAutoLock lock(&send_lock_);
    fd_ = net::kInvalidFd;
    tls_conn_.Reset();
  }
  on_closed_.Call();
  // The session is released while the socket is still open, so its teardown can still write a
  // shutdown to the peer.
  tls.Reset();
  net::CloseSocket(fd);
  recv_.Free();
}

void CTCPClientConn::ReceiveLoop(int fd, CTlsConn* tls) {
  if (recv_.Init(kRecvHalfSize) != 0) {
    LogPrint("[ERROR] tcp-conn: ****************  BUFFER OVERFLOW ********************\n");
    return;
  }
  // A TLS run starts in the handshake; wanted switches between readable and writable as the
  // handshake asks.
  bool handshaking = tls != nullptr;
  short wanted = net::kPollIn;
  // Bytes already decrypted inside the session do not show on the socket, so while this is true
  // the poll is skipped.
  bool tls_has_more = false;
  while (!stop_.load()) {
    if (handshaking) {
      int error = 0;
      std::string text;
      const int result = tls->Handshake(&error, &text);
      if (result == 1) {
        handshaking = false;
        wanted = net::kPollIn;
        on_connected_.Call();
        tls_has_more = tls->Pending() > 0;
        continue;
      }
      if (error == CTlsConn::kWantRead || error == CTlsConn::kWantWrite) {
        wanted = error == CTlsConn::kWantWrite ? net::kPollOut : net::kPollIn;
      } else {
        const std::string verify = tls->VerifyErrorText();
        if (!verify.empty()) {
          LogPrintLevel(kLogError, "[ERROR] tcp-client: TLS certificate verify failed: %s\n",
                        verify.c_str());
        }
        LogPrint("[ERROR] tcp-client: TLS_Connect failed: %d %d [%s], fd: %d\n", result, error,
                 text.c_str(), fd);
        break;
      }
    }
    short socket_events = 0;
    if (tls_has_more) {
      socket_events = net::kPollIn;  // bytes already inside the session
    } else {
      // With no timeout provider the poll waits indefinitely; a poll that times out runs on_timer_
      // once per timeout.
      const int timeout = timeout_provider_.IsSet() ? timeout_provider_.Call() : -1;
      net::PollEntry entries[2] = {{fd, wanted, 0}, {wake_->fd(), net::kPollIn, 0}};
      const int ready = net::Poll(entries, 2, timeout);
      if (ready == 0) {
        on_timer_.Call();
        continue;
      }
      if (ready < 0) continue;
      socket_events = entries[0].revents;
      // Only the wake event fired: draining it and looping rechecks stop_.
      if (socket_events == 0) {
        wake_->Drain();
        continue;
      }
    }
    if (handshaking) continue;  // the next step takes the bytes
    // When the buffer is full and cannot grow, the read below gets no space, n becomes 0, and the
    // loop ends as on a zero read.
    if (recv_.FreeSpace() == 0 && (recv_.Grow() != 0 || recv_.FreeSpace() == 0)) {
      LogPrint("[ERROR] tcp-conn: ****************  BUFFER OVERFLOW ********************\n");
    }
    long n;
    if (tls != nullptr) {
      int error = 0;
      std::string text;
      n = recv_.FreeSpace() > 0 ? tls->Read(recv_.WritePtr(), recv_.FreeSpace(), &error, &text) : 0;
      if (n <= 0 && recv_.FreeSpace() > 0) {
        if (error == CTlsConn::kWantRead || error == CTlsConn::kWantWrite) {
          tls_has_more = false;
          continue;
        }
        if (error != 6) {  // a clean close_notify reads as zero below
          LogPrint("[INFO] tcp-conn: TLS_read failed %d %d [%s], fd:%d\n", static_cast<int>(n),
                   error, text.c_str(), fd);
        }
        // A negative result with a syscall error is handled as a receive error below; any other
        // failure, and a clean close, ends the loop as a zero read.
        n = n < 0 && error == 5 /* syscall */ ? -1 : 0;
      }
      tls_has_more = n > 0 && tls->Pending() > 0;
    } else {
      n = recv_.FreeSpace() > 0 ? net::Recv(fd, recv_.WritePtr(), recv_.FreeSpace()) : 0;
      if (n < 0 && (net::IsWouldBlock(net::LastError()) || net::IsInterrupted(net::LastError()))) {
        continue;
      }
    }
    if (n > 0) {
      recv_.Commit(static_cast<int>(n));
      // on_data_ returns how many bytes it used; the rest stay for the next read. For example,
      // with 10 bytes held and 7 taken, 3 remain at the buffer's front. A negative or too-large
      // count drops all held bytes.
      int taken = on_data_.IsSet() ? on_data_.Call(recv_.ReadPtr(), recv_.Length()) : 0;
      if (taken < 0 || taken > recv_.Length()) taken = recv_.Length();
      recv_.Consume(taken);
      continue;
    }
    if (n < 0) {
      LogPrint("[INFO] tcp-conn: recv error\n");
      // A reset socket reads as closed from now on; a socket that reports
      // only a hang-up has nothing more to give.
      if ((socket_events & (net::kPollHangUp | net::kPollInvalid)) != 0 &&
          (socket_events & net::kPollIn) == 0) {
        LogPrint("[INFO] tcp-conn: close by peer\n");
        break;
      }
      continue;
    }
    LogPrint("[INFO] tcp-conn: receive zero\n");
    break;
  }
}

int CTCPClientConn::SendPlain(int fd, const uint8_t* data, int len) {
  int sent = 0;
  while (sent < len && !stop_.load()) {
    const long n = net::Send(fd, data + sent, static_cast<size_t>(len - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    const int error = net::LastError();
    if (n < 0 && net::IsInterrupted(error)) continue;
    // While the socket is full, each pass waits at most 1 ms for room and reports
    // on_send_blocked_; fail_fast_ turns the full socket into an error instead.
    if (n < 0 && net::IsWouldBlock(error) && !fail_fast_.load()) {
      net::PollEntry entry{fd, net::kPollOut, 0};
      net::Poll(&entry, 1, 1);
      on_send_blocked_.Call();
      continue;
    }
    LogPrint("[ERROR] tcp-client: send error [%d] force:%d\n", error, fail_fast_.load() ? 1 : 0);
    return -1;
  }
  return 0;
}

int CTCPClientConn::Send(const uint8_t* data, int len) {
  if (data == nullptr || len < 0) return -1;
  int result;
  {
    // The lock is held for the whole write, so concurrent sends do not interleave and Loop cannot
    // clear fd_ or the session mid-send.
    CAutoLock lock(&send_lock_);
    if (fd_ == net::kInvalidFd) {
      LogPrint("[ERROR] tcp-client: send error [%d] force:%d\n", 107 /* ENOTCONN */,
               fail_fast_.load() ? 1 : 0);
      return -1;
    }
    if (tls_conn_) {
      int error = 0;
      std::string text;
      const int n = tls_conn_->Write(data, len, stop_, &error, &text);
      result = 0;
      // A failure after stop_ was set is part of shutting down and returns 0.
      if (n <= 0 && !stop_.load()) {
        LogPrint("[INFO] tcp-client: TLS send failed %d %d [%s], fd: %d\n", n, error, text.c_str(),
                 fd_);
        result = -1;
      }
    } else {
      result = SendPlain(fd_, data, len);
    }
  }
  // Disconnect runs after the lock is released, and without waiting, so it can also run from a
  // callback on the worker.
  if (result != 0) Disconnect(false);
  return result;
}

}  // namespace AVE
