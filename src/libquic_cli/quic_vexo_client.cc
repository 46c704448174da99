/*
 * QuicVexoClient owns an event loop with its worker thread, plus the UDP socket, the packet
 * writer, the session and two command channels. Threads other than the worker call Post: it pushes
 * a ClientCmd into cmd_queue_ or msg_queue_ and writes one byte to the matching pipe. The worker
 * reads a batch of bytes and pops that many commands for HandleBatch. Connect starts the loop; its
 * start hook runs CreateConnection on the worker, which resolves the address, opens the socket and
 * builds the session. Socket reads feed the session and re-arm the read timer. Close and
 * CreateStream wait on Semaphores, with bounded waits, for the worker's answer.
 */
#include "libquic_cli/quic_vexo_client.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libquic_cli/common/network_helper.h"
#include "libquic_cli/common/quic_log.h"
#include "libquic_cli/quic_error_codes.h"

namespace quic {
namespace {

// Both windows start at this value so that SetUp can tell they were never set and replace them
// with the 6 MiB and 15 MiB windows.
constexpr uint64_t kDefaultWindow = 16384;
constexpr uint64_t kStreamWindow = 6291456;    // 6 MiB
constexpr uint64_t kSessionWindow = 15728640;  // 15 MiB
// The sizes are tried in this order, largest first.
constexpr int kSocketBufferSizes[] = {131072, 65536, 32768};

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof(text));
  }
  // An address family that is neither IPv4 nor IPv6 gives an empty string.
  return text;
}

uint16_t AddressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

// Raises a socket buffer to 128 KiB (falling back to 64 KiB, then 32 KiB) when
// the system default is smaller.
void RaiseSocketBuffer(int fd, int option, const char* name) {
  int size = 0;
  socklen_t len = sizeof(size);
  // A buffer that is already 128 KiB or larger, or an option that cannot be read, is left alone.
  // For example, a default of 65536 leads to a try at 131072 first.
  if (getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0 || size >= kSocketBufferSizes[0]) return;
  QLOG(INFO) << "client -- socket " << name << " buffer default size: " << size;
  for (int candidate : kSocketBufferSizes) {
    if (setsockopt(fd, SOL_SOCKET, option, &candidate, sizeof(candidate)) == 0) {
      len = sizeof(size);
      // The size is read again because the kernel may apply a different size from the one
      // requested.
      getsockopt(fd, SOL_SOCKET, option, &size, &len);
      QLOG(INFO) << "client -- socket " << name << " buffer resize: " << size;
      return;
    }
  }
}

}  // namespace

// The handshake flavour and the version mask are not used: this build speaks
// QUIC v1 with TLS 1.3 only (the caller logs both).
QuicVexoClient::QuicVexoClient(QuicEventDelegate* context, const QuicClock* clock,
                               [[maybe_unused]] bool quic_crypto,
                               [[maybe_unused]] uint32_t version_mask, std::string alpn,
                               std::string root_certs_pem)
    : context_(context),
      crypto_config_(std::move(alpn), std::move(root_certs_pem)),
      clock_(clock),
      read_timer_(clock, loop_.base(), [this] { OnReadTimer(); }),
      receive_buffer_(QuicVexoPacketWriter::kMaxPacketSize) {
  config_.stream_window = kDefaultWindow;
  config_.session_window = kDefaultWindow;
}

QuicVexoClient::~QuicVexoClient() {
  // The loop stops first, so the worker no longer touches the event, socket and session that are
  // freed below.
  loop_.Stop();
  if (read_event_ != nullptr) {
    event_del(read_event_);
    event_free(read_event_);
    read_event_ = nullptr;
  }
  CloseDescriptor(socket_);
  socket_ = -1;
  // Commands still queued are released, as the stop hook also does, so no caller is left waiting
  // on a command the worker will never handle.
  ReleaseWaitingCallers();
  QLOG(INFO) << "client -- destory, cid: " << connection_id_.load();
  cmd_pipe_.Close();
  msg_pipe_.Close();
  session_.reset();
  writer_.reset();
}

int QuicVexoClient::SetUp(const QuicClientSetUp& set_up) {
  // A loop without an event base cannot run; without one, no pipe can be made.
  if (loop_.base() == nullptr) return -1;
  const int32_t msg_capacity = set_up.qsize > 0 ? set_up.qsize : kDefaultMsgQueueCapacity;
  // Each pipe holds one byte more than its queue holds commands. Each queued command has one byte
  // in its pipe.
  if (cmd_pipe_.Create(
          loop_.base(), [this] { OnCmdPipe(); }, kCmdQueueCapacity + 1) != 0 ||
      msg_pipe_.Create(
          loop_.base(), [this] { OnMsgPipe(); }, static_cast<size_t>(msg_capacity) + 1) != 0) {
    return -1;
  }
  cmd_queue_.SetCapacity(kCmdQueueCapacity);
  msg_queue_.SetCapacity(msg_capacity);

  // Values of 0 or less keep the configured defaults.
  if (set_up.hs_timeout > 0) config_.handshake_timeout_s = set_up.hs_timeout;
  if (set_up.idle_timeout > 0) config_.idle_timeout_s = set_up.idle_timeout;
  if (config_.stream_window == kDefaultWindow) config_.stream_window = kStreamWindow;
  if (config_.session_window == kDefaultWindow) config_.session_window = kSessionWindow;
  // Policies 0 and 1 are stored. Policy 2 keeps the current rto_policy_ but still copies it into
  // the config. A policy of -1 changes neither.
  if (set_up.rto_policy == 0 || set_up.rto_policy == 1) {
    rto_policy_ = static_cast<int32_t>(set_up.rto_policy);
  }
  if (set_up.rto_policy >= 0 && set_up.rto_policy <= 2) {
    config_.rto_policy = static_cast<uint32_t>(rto_policy_);
  }
  return 0;
}

void QuicVexoClient::SeedCryptoCache(const quic_crypto_cache& cache) {
  // The state is keyed by "host:port", taken from host_ and port_, which Connect sets just before
  // calling this.
  QuicCachedServerState& state = crypto_config_.LookupOrCreate(host_ + ":" + std::to_string(port_));
  auto text = [](const quic_blob& blob) {
    return blob.data != nullptr && blob.length > 0
               ? std::string(reinterpret_cast<const char*>(blob.data), blob.length)
               : std::string();
  };
  // The session data is replaced only when a ticket is given. The certificate and token are always
  // replaced, with empty text when they are absent.
  if (cache.server_config.data != nullptr && cache.server_config.length > 0) {
    state.session_data = text(cache.server_config);
  }
  state.leaf_certificate = text(cache.leaf_certificate);
  state.token = text(cache.source_address_token);
}

int QuicVexoClient::Connect(const char* host, uint16_t port, const char* address,
                            const quic_crypto_cache* cache) {
  if (host == nullptr) {
    QLOG(ERROR) << "client -- Connect, host is null";
    return -1;
  }
  // One connection per context: a running worker keeps its connection.
  if (loop_.running()) return 0;
  host_ = host;
  port_ = port;
  // With no separate address, the host name is what gets resolved.
  address_ = address != nullptr ? address : host;
  if (cache != nullptr) SeedCryptoCache(*cache);

  const int64_t start = clock_->NowMicros();
  uint64_t id = 0;
  // The loop repeats until the id is nonzero, because 0 is the id that QUIC_CONN_FAILED reports.
  // When getrandom gives fewer bytes, the id is derived from the real clock's nanoseconds.
  while (id == 0) {
    if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
      id = static_cast<uint64_t>(RealQuicClock().NowNanos()) * 0x9E3779B97F4A7C15ull;
    }
  }
  const int64_t spent = clock_->NowMicros() - start;
  // Ids that took 51000 µs (51 ms) or more to obtain are logged as a warning.
  if (spent >= 51000) {
    QLOG(WARNING) << "client -- GetNextConnectionId spent long time: " << spent << ", cid: " << id;
  }
  connection_id_.store(id);
  QLOG(INFO) << "client -- connect, host: " << host_ << ", loop: " << &loop_ << ", cid: " << id;

  // The hooks are set before Start, so CreateConnection runs on the worker when the loop starts,
  // and queued commands are released when it stops.
  loop_.SetStartHook([this] { CreateConnection(); });
  loop_.SetStopHook([this] { ReleaseWaitingCallers(); });
  return loop_.Start() == 0 ? 0 : -1;
}

void QuicVexoClient::CreateConnection() {
  VEXO_DCHECK_RUN_ON(&loop_);
  const uint64_t cid = connection_id_.load();
  server_addr_ = {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  bool resolved = false;
  // Only the first IPv4 result of the lookup is taken. A name that resolves only to IPv6 falls
  // through to the literal parsing below.
  if (getaddrinfo(address_.c_str(), nullptr, &hints, &result) == 0) {
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        std::memcpy(&server_addr_, ai->ai_addr, ai->ai_addrlen);
        server_addr_len_ = ai->ai_addrlen;
        resolved = true;
        break;
      }
    }
    freeaddrinfo(result);
  }
  // When no IPv4 result was found, address_ is tried as an IPv4 literal and then as an IPv6
  // literal; for example, "::1" ends up as AF_INET6. Anything else leaves the family AF_UNSPEC.
  if (!resolved) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&server_addr_);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&server_addr_);
    if (inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      server_addr_len_ = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      server_addr_len_ = sizeof(sockaddr_in6);
    } else {
      server_addr_.ss_family = AF_UNSPEC;
      server_addr_len_ = sizeof(sockaddr_in);
    }
  }
  // The port is written once the family is known. For AF_UNSPEC it goes into the sin_port slot.
  if (server_addr_.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&server_addr_)->sin6_port = htons(port_);
  } else {
    reinterpret_cast<sockaddr_in*>(&server_addr_)->sin_port = htons(port_);
  }

  if (!CreateUdpSocket()) {
    QLOG(ERROR) << "client -- connect failed, hostname: " << host_ << ", ip: " << address_;
    // Connection id 0 with reason 1 is the header's "no usable socket" event.
    context_->OnConnectionEvent(0, 0, QUIC_CONN_FAILED, 1);
    return;
  }
  // When the socket becomes writable, the writer's callback resumes the session. It checks
  // session_ because the writer is made before the session.
  writer_ = std::make_unique<QuicVexoPacketWriter>(socket_, loop_.base(), [this] {
    if (session_ != nullptr) session_->OnCanWrite();
  });
  QLOG(INFO) << "clinet -- create connection, cid: " << cid;
  // rto_policy_ is copied into the config just before the session is built from it.
  config_.rto_policy = static_cast<uint32_t>(rto_policy_);
  session_ = std::make_unique<QuicVexoClientSession>(cid, config_, &crypto_config_, host_, port_,
                                                     context_, this, clock_, loop_.base());
  context_->OnConnectionEvent(cid, 0, QUIC_CONN_CREATED, 0);
  // The CREATED callback may call quic_close. On the worker that sets closing_ and breaks the
  // loop, and the session is then never initialized.
  if (closing_.load()) return;  // closed from inside the callback
  writer_->set_connection_id(cid);
  QLOG(INFO) << "client -- connect, server: [" << host_ << ", ip: " << AddressText(server_addr_)
             << "], local: " << AddressText(local_addr_) << ":" << AddressPort(local_addr_)
             << ", port: " << port_ << ", rto policy:" << rto_policy_ << ", cid: " << cid;
  if (!session_->Initialize(local_addr_, local_addr_len_, server_addr_, server_addr_len_,
                            writer_.get())) {
    // A failed initialization is reported as QUIC_CONN_CLOSED with QUIC_INTERNAL_ERROR.
    OnConnectionClosed(cid, QUIC_INTERNAL_ERROR, "Connection set-up failed");
    return;
  }
  // The read timer is armed only once the session has been initialized.
  ArmReadTimer();
}

bool QuicVexoClient::CreateUdpSocket() {
  VEXO_DCHECK_RUN_ON(&loop_);
  // An AF_UNSPEC address gets an IPv4 socket.
  const int family = server_addr_.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLOG(ERROR) << "client -- create socket failed: " << errno;
    return false;
  }
  // Every failure path closes fd. Only the success path hands it over to socket_.
  auto fail = [fd] {
    CloseDescriptor(fd);
    return false;
  };
  if (!SetNonBlocking(fd)) return fail();
  RaiseSocketBuffer(fd, SO_SNDBUF, "send");
  RaiseSocketBuffer(fd, SO_RCVBUF, "recv");
  // Connecting the UDP socket fixes its peer. getsockname then reports the local address and port
  // that the system chose.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server_addr_), server_addr_len_) != 0) {
    QLOG(ERROR) << "client -- connect() failed, err: " << errno;
    return fail();
  }
  local_addr_len_ = sizeof(local_addr_);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local_addr_), &local_addr_len_) != 0) {
    QLOG(ERROR) << "client -- getsockname() failed: " << errno;
    return fail();
  }
  if (local_addr_.ss_family != AF_INET && local_addr_.ss_family != AF_INET6) {
    QLOG(ERROR) << "client -- get local address failed";
    return fail();
  }
  // EV_PERSIST keeps the read event armed after each callback.
  event* ev = event_new(loop_.base(), fd, EV_READ | EV_PERSIST,
                        &QuicVexoClient::OnSocketReadableThunk, this);
  if (ev == nullptr) {
    QLOG(ERROR) << "client -- event_base_set failed";
    return fail();
  }
  if (event_add(ev, nullptr) != 0) {
    QLOG(ERROR) << "client -- event_add failed";
    // The event was never added, so it is only freed.
    event_free(ev);
    return fail();
  }
  socket_ = fd;
  read_event_ = ev;
  return true;
}

void QuicVexoClient::OnSocketReadableThunk(int /*fd*/, short /*what*/, void* arg) {
  static_cast<QuicVexoClient*>(arg)->OnSocketReadable();
}

void QuicVexoClient::OnSocketReadable() {
  VEXO_DCHECK_RUN_ON(&loop_);
  // The timer stops on each readable event and is re-armed afterwards, so the time-out counts from
  // the most recent read.
  read_timer_.Stop();
  // At most kMaxDatagramsPerRead datagrams are read per wake. Any left in the socket trigger the
  // persistent event again.
  for (int i = 0; i < kMaxDatagramsPerRead; ++i) {
    const ssize_t n = recv(socket_, receive_buffer_.data(), receive_buffer_.size(), 0);
    if (n > 0) {
      if (session_ != nullptr) session_->ProcessUdpPacket(receive_buffer_.data(), n);
      // A close made from a data callback stops the reading.
      if (closing_.load()) break;
      continue;
    }
    if (n == 0) {
      // An empty datagram carries nothing; it does not end the connection.
      QLOG(VERBOSE1) << "client -- empty datagram ignored, cid: " << connection_id_.load();
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // The socket is drained, so the batch ends normally.
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    QLOG(ERROR) << "client -- read error: " << ErrorName(err) << ", cid: " << connection_id_.load();
    // Any other error breaks the loop and reports QUIC_CONN_CLOSED with QUIC_PACKET_READ_ERROR,
    // without flushing the session.
    loop_.Break();
    context_->OnConnectionEvent(connection_id_.load(), 0, QUIC_CONN_CLOSED, QUIC_PACKET_READ_ERROR);
    ArmReadTimer();
    return;
  }
  // The session is flushed once after the whole batch rather than after each datagram.
  if (session_ != nullptr) session_->Flush();
  ArmReadTimer();
}

void QuicVexoClient::OnReadTimer() {
  VEXO_DCHECK_RUN_ON(&loop_);
  // The timer is re-armed after the callback, so read_timeout_ms is asked afresh for each
  // interval.
  context_->OnReadTimeout();
  ArmReadTimer();
  if (session_ != nullptr) session_->Flush();
}

void QuicVexoClient::ArmReadTimer() {
  VEXO_DCHECK_RUN_ON(&loop_);
  // A null context gives -1. An interval of 0 or less starts no timer. An interval of 500 sets a
  // deadline of now plus 500,000,000 ns.
  const int interval = context_ != nullptr ? context_->GetReadTimeout() : -1;
  if (interval > 0 &&
      !read_timer_.Start(clock_->NowNanos() + static_cast<int64_t>(interval) * 1000000)) {
    QLOG(ERROR) << "client -- add read timer failed";
  }
  // The interval is recorded even when no timer was started.
  read_timeout_ms_ = interval;
}

void QuicVexoClient::OnCmdPipe() {
  VEXO_DCHECK_RUN_ON(&loop_);
  char bytes[kCmdBatch];
  // Each byte stands for one queued command, so reading n bytes pops n commands, at most kCmdBatch
  // for each wake.
  const int n = cmd_pipe_.Read(bytes, kCmdBatch);
  // Zero bytes means the pipe was signalled but no byte was read; this is only logged.
  if (n <= 0) {
    QLOG(WARNING) << "client -- cmd queue empty, sent: " << cmd_sent_.load()
                  << ", processed: " << cmd_processed_.load();
    return;
  }
  std::vector<ClientCmd> batch;
  cmd_queue_.PopN(static_cast<size_t>(n), &batch);
  HandleBatch(&batch, false);
}

void QuicVexoClient::OnMsgPipe() {
  VEXO_DCHECK_RUN_ON(&loop_);
  char bytes[kMsgBatch];
  // The same one-byte-per-command rule, with at most kMsgBatch commands for each wake.
  const int n = msg_pipe_.Read(bytes, kMsgBatch);
  if (n <= 0) {
    QLOG(WARNING) << "client -- msg queue empty, sent: " << msg_sent_.load()
                  << ", processed: " << msg_processed_.load();
    return;
  }
  std::vector<ClientCmd> batch;
  msg_queue_.PopN(static_cast<size_t>(n), &batch);
  HandleBatch(&batch, true);
}

void QuicVexoClient::HandleBatch(std::vector<ClientCmd>* batch, bool from_msg_queue) {
  VEXO_DCHECK_RUN_ON(&loop_);
  // These counters pair with the sent counters in the empty-queue warnings.
  std::atomic<int64_t>& processed = from_msg_queue ? msg_processed_ : cmd_processed_;
  for (size_t i = 0; i < batch->size(); ++i) {
    ClientCmd& cmd = (*batch)[i];
    ++processed;
    switch (cmd.type) {
      case CMD_CLOSE:
        if (from_msg_queue) QLOG(INFO) << "client -- Close Session **********";
        // The close command and every command after it in the batch are released, and no Flush
        // follows.
        CloseOnWorker();
        // Commands taken after the close are not handled.
        for (size_t j = i; j < batch->size(); ++j) (*batch)[j].Release();
        return;
      case CMD_CREATE_STREAM: {
        // A caller whose wait ran out has withdrawn the request: no stream.
        if (!cmd.create->Claim()) break;
        uint32_t id = 0;
        const int result = CreateStreamOnWorker(&id);
        cmd.create->stream_id = id;
        cmd.create->result = result;
        break;
      }
      case CMD_CLOSE_STREAM:
        if (session_ != nullptr) session_->CloseStream(cmd.stream_id);
        break;
      case CMD_SEND:
        if (!cmd.data.empty()) {
          if (session_ != nullptr) {
            session_->SendStreamData(cmd.stream_id, std::move(cmd.data));
          } else {
            QLOG(WARNING) << "session -- SendStreamData, stream not found: " << cmd.stream_id
                          << ", cid: " << connection_id_.load();
          }
        }
        break;
      case CMD_UPDATE_TIMEOUTS:
        ApplyTimeouts(cmd.ping, cmd.idle);
        break;
      default:
        break;
    }
    cmd.Release();
  }
  // The session is flushed once for each batch, after all of its commands.
  if (session_ != nullptr) session_->Flush();
}

int QuicVexoClient::CreateStreamOnWorker(uint32_t* stream_id) {
  VEXO_DCHECK_RUN_ON(&loop_);
  *stream_id = 0;
  // A session that is not built or not yet connected answers kStreamNotConnected with id 0.
  if (session_ == nullptr || !session_->connected()) {
    QLOG(WARNING) << "client -- create stream failed: session not connect, cid:"
                  << connection_id_.load();
    return QuicVexoClientSession::kStreamNotConnected;
  }
  return session_->CreateOutgoingStream(stream_id);
}

int QuicVexoClient::CreateStream(uint32_t* stream_id) {
  // On the worker the answer comes directly. Queuing would wait on the very thread that has to
  // answer.
  if (loop_.IsOnLoopThread()) return CreateStreamOnWorker(stream_id);
  *stream_id = 0;
  // A shared request stays alive for both the queued command and this caller, even after the
  // caller gives up.
  auto request = std::make_shared<CreateStreamRequest>();
  ClientCmd cmd;
  cmd.type = CMD_CREATE_STREAM;
  cmd.create = request;
  // A refused command has nothing to wait for; a stopped worker answers no
  // more (its stop hook releases what it still finds queued).
  if (Post(std::move(cmd), false, false) != 0) return QuicVexoClientSession::kStreamNotConnected;
  if (loop_.stopped()) return QuicVexoClientSession::kStreamNotConnected;
  // The deadline is on the client's clock. With a manual clock, the wait ends only when that clock
  // is moved.
  if (!request->done.TryAcquireUntil(*clock_, Deadline(kCreateStreamWaitMs))) {
    // A successful Withdraw means the worker will skip the request. Otherwise the worker has
    // already claimed it, so the caller waits without a limit for the result.
    if (request->Withdraw()) {
      QLOG(WARNING) << "client -- create stream timeout, waited: " << kCreateStreamWaitMs
                    << "ms, cid: " << connection_id_.load();
      return QuicVexoClientSession::kStreamTimedOut;
    }
    // The worker took the request just now; it answers without calling out.
    request->done.Acquire();
  }
  *stream_id = request->stream_id;
  return request->result;
}

int QuicVexoClient::SendData(uint32_t stream_id, const uint8_t* data, int32_t length) {
  // A negative length, or a null pointer with a positive length, gives -1. A length of 0 returns 0
  // and queues nothing.
  if (length < 0 || (length > 0 && data == nullptr)) return -1;
  if (length == 0) return 0;
  ClientCmd cmd;
  cmd.type = CMD_SEND;
  cmd.stream_id = stream_id;
  // The bytes are copied, so the caller may reuse its buffer as soon as the call returns.
  cmd.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  // Sends go on the msg queue; a full queue gives -2.
  return Post(std::move(cmd), true, false);
}

int QuicVexoClient::CloseStream(uint32_t stream_id) {
  ClientCmd cmd;
  cmd.type = CMD_CLOSE_STREAM;
  cmd.stream_id = stream_id;
  // Post's result is ignored, so this returns 0 even when the msg queue is full.
  Post(std::move(cmd), true, false);
  return 0;
}

int QuicVexoClient::UpdateTimeouts(int32_t ping_s, int32_t idle_s) {
  // On the worker, the timeouts apply directly, without a queue.
  if (loop_.IsOnLoopThread()) {
    ApplyTimeouts(ping_s, idle_s);
    return 0;
  }
  ClientCmd cmd;
  cmd.type = CMD_UPDATE_TIMEOUTS;
  cmd.ping = ping_s;
  cmd.idle = idle_s;
  // Post's result is ignored: the call reports 0 whether or not the command was queued.
  Post(std::move(cmd), false, false);
  return 0;
}

void QuicVexoClient::ApplyTimeouts(int32_t ping_s, int32_t idle_s) {
  VEXO_DCHECK_RUN_ON(&loop_);
  QLOG(INFO) << "client -- UpdateTimeouts, ping: " << ping_s << ", idle: " << idle_s
             << ", cid:" << (session_ != nullptr ? connection_id_.load() : 0);
  config_.ping_s = ping_s;
  // The ping value is stored as given. An idle value of 0 or less keeps the configured idle
  // time-out.
  if (idle_s > 0) config_.idle_timeout_s = idle_s;
  if (session_ != nullptr) session_->UpdateTimeouts(ping_s, idle_s);
}

int QuicVexoClient::Post(ClientCmd cmd, bool msg_queue, bool front) {
  Queue& queue = msg_queue ? msg_queue_ : cmd_queue_;
  // PushFront skips the capacity check, so a front push is never refused. Push returns false on a
  // full queue, and then no byte is written.
  if (front) {
    queue.PushFront(std::move(cmd));
  } else if (!queue.Push(std::move(cmd))) {
    return -2;
  }
  const char byte = 0;
  PipeWrapper& pipe = msg_queue ? msg_pipe_ : cmd_pipe_;
  // -1 means the wake byte could not be written. The command stays queued.
  if (pipe.Write(&byte, 1) <= 0) return -1;
  // A command counts as sent only once its wake byte is in the pipe.
  ++(msg_queue ? msg_sent_ : cmd_sent_);
  return 0;
}

int QuicVexoClient::Close() {
  // Only the first call acts; every later call returns 0 at once.
  if (closing_.exchange(true)) return 0;
  if (loop_.IsOnLoopThread()) {
    // On the worker the connection closes directly, with no wait.
    CloseOnWorker();
    return 0;
  }
  if (loop_.stopped()) {
    QLOG(INFO) << "client -- closed";
    return 0;
  }
  ClientCmd first;
  first.type = CMD_CLOSE;
  first.semaphore = &close_semaphores_[0];
  // The first attempt joins the back of the msg queue, so sends queued before it are handled
  // first.
  Post(std::move(first), true, false);
  if (close_semaphores_[0].TryAcquireUntil(*clock_, Deadline(kCloseWaitMs))) return 0;
  QLOG(ERROR) << "client -- close timeout, " << 0;

  if (loop_.stopped()) {
    QLOG(INFO) << "client -- closed";
    return 0;
  }
  QLOG(INFO) << "client -- send close cmd, " << 1;
  ClientCmd second;
  second.type = CMD_CLOSE;
  second.semaphore = &close_semaphores_[1];
  // The second attempt goes to the front of the cmd queue, past any waiting commands and the
  // capacity limit.
  Post(std::move(second), false, true);
  if (close_semaphores_[1].TryAcquireUntil(*clock_, Deadline(kCloseWaitMs))) return 0;
  QLOG(ERROR) << "client -- close timeout, " << 1;
  QLOG(INFO) << "client --  force close";
  // After both waits have run out, the loop is broken from this thread to stop the worker by
  // force.
  loop_.Break();
  return 0;
}

void QuicVexoClient::CloseOnWorker() {
  VEXO_DCHECK_RUN_ON(&loop_);
  // Only a connected session is told to close, with QUIC_PEER_GOING_AWAY. The loop is broken in
  // every case.
  if (session_ != nullptr && session_->connected()) {
    QLOG(INFO) << "client -- Close Session, cid: " << connection_id_.load();
    session_->CloseConnection(QUIC_PEER_GOING_AWAY, "Shutting down");
  }
  loop_.Break();
}

void QuicVexoClient::ReleaseWaitingCallers() {
  ClientCmd cmd;
  while (cmd_queue_.Pop(&cmd)) cmd.Release();
  while (msg_queue_.Pop(&cmd)) cmd.Release();
}

void QuicVexoClient::OnConnectionClosed(uint64_t conn_id, int error, const std::string& details) {
  VEXO_DCHECK_RUN_ON(&loop_);
  QLOG(INFO) << "client -- connection closed, err: " << error << ", detail: " << details
             << ", now: " << clock_->NowMicros() << ", cid: " << conn_id;
  // The QUIC error code becomes the event's reason; the details text is only logged.
  context_->OnConnectionEvent(conn_id, 0, QUIC_CONN_CLOSED, error);
}

}  // namespace quic
