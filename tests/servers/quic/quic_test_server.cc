/*
 * A QUIC test server built on ngtcp2 with GnuTLS. It has one UDP socket and one thread (Run) that
 * waits on the socket and an eventfd, finds each datagram's connection by destination id in
 * by_cid_, feeds the packet to that connection's ngtcp2_conn, and flushes queued stream data back
 * out. Test-thread calls such as CloseAll, OpenServerStream, SendOnStream, ResetStream and
 * SendEmptyDatagram do not touch connections directly. They Post closures, and the server thread
 * runs those at the top of each loop, so after Start only that thread uses connections_, by_cid_
 * and delayed_. Counters and observed ids reach tests through atomics or observed_mutex_. Start
 * must succeed before anything is posted. Stop joins the thread before it frees connections,
 * sockets and credentials.
 */
#include "servers/quic/quic_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>

namespace quic_test {
namespace {

// GnuTLS priority string that allows only TLS 1.3 and only the listed AEAD ciphers.
constexpr char kTlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM";
// Length of every server-chosen connection id. HandleDatagram also passes it as the short-header
// id length when decoding, so ids issued by GetNewConnectionId must have this same length to be
// found.
constexpr size_t kScidLength = 8;
// Size of the packet buffers handed to ngtcp2 for stream writes and CONNECTION_CLOSE, so no
// datagram built here is larger.
constexpr size_t kMaxPacket = 1452;
// Flow-control windows advertised in Accept. RecvStreamData credits consumed bytes back, so these
// act as sliding windows rather than totals.
constexpr uint64_t kStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kConnectionWindow = 16 * 1024 * 1024;

// Monotonic nanoseconds. ngtcp2 timestamps, expiry values and the delayed-send due times all use
// this one clock, so they can be compared directly.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Connection id bytes as a map key; std::string keeps zero bytes, so binary ids compare correctly.
std::string CidKey(const uint8_t* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

// One stream's outgoing bytes, kept until acknowledged.
struct QuicTestServer::Stream {
  // Stream ids follow QUIC numbering, where the low two bits give initiator and direction.
  int64_t id = 0;
  std::deque<std::string> chunks;
  // Bytes before base have been acknowledged and freed; base plus the sizes of the chunks equals
  // end.
  uint64_t base = 0;  // offset of chunks.front()
  // Highest acknowledged end offset seen so far.
  uint64_t acked = 0;
  // Bytes handed to ngtcp2 so far. sent never exceeds end.
  uint64_t sent = 0;
  uint64_t end = 0;
  // chunk and pos together locate the next unsent byte. Example: with chunks "abc" and "de" and
  // sent = 4 (base 0), chunk = 1 and pos = 1.
  size_t chunk = 0;  // chunk holding `sent`, relative to the front
  size_t pos = 0;
  bool fin_pending = false;
  bool fin_sent = false;
  // True while the id is in send_queue, which keeps the queue free of duplicates.
  bool queued = false;
  // Set when ngtcp2 reports stream flow control exhausted; cleared by ExtendMaxStreamData.
  bool blocked = false;
  // Set after reset, stop-sending, close or a write error; a shut stream takes no more data and
  // reports no work.
  bool shut = false;

  // Work means unsent bytes, or a FIN that has been requested but not yet written.
  bool HasWork() const { return !shut && (sent < end || (fin_pending && !fin_sent)); }
  // Empty appends and appends after shut are dropped, so every chunk holds at least one byte.
  void Append(const uint8_t* data, size_t length) {
    if (length == 0 || shut) return;
    chunks.emplace_back(reinterpret_cast<const char*>(data), length);
    end += length;
  }
  // Advances chunk and pos past the n bytes ngtcp2 accepted. Example: chunks of 3 and 2 bytes,
  // chunk 0, pos 1, n = 3: left is 2, so n becomes 1 and chunk becomes 1 with pos 0; then 1 < 2,
  // so pos becomes 1.
  void MarkSent(size_t n) {
    sent += n;
    while (n > 0 && chunk < chunks.size()) {
      const size_t left = chunks[chunk].size() - pos;
      if (n < left) {
        pos += n;
        return;
      }
      n -= left;
      ++chunk;
      pos = 0;
    }
  }
  // Frees front chunks fully covered by acked, but only while chunk > 0. The chunk still being
  // sent is never popped, so chunk stays a valid index. Example: base 0, chunks of 3 and 2, chunk
  // 1, acked 3: the front is popped, base becomes 3 and chunk becomes 0.
  void Ack(uint64_t offset, uint64_t length) {
    acked = std::max(acked, offset + length);
    while (!chunks.empty() && chunk > 0 && base + chunks.front().size() <= acked) {
      base += chunks.front().size();
      chunks.pop_front();
      --chunk;
    }
  }
};

// Per-peer state. It owns the ngtcp2_conn and the GnuTLS session and frees both when destroyed.
struct QuicTestServer::Connection {
  QuicTestServer* server = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  // Every id key this connection registered in by_cid_, so Forget can remove all of them.
  std::vector<std::string> cids;
  std::map<int64_t, Stream> streams;
  // FIFO of stream ids with pending output. FlushConnection serves the front stream and requeues
  // it at the back, so streams take turns.
  std::deque<int64_t> send_queue;
  // Streams reset by the peer. They are shut down after ngtcp2_conn_read_pkt returns, not inside
  // the callback.
  std::vector<int64_t> to_shut;
  bool established = false;
  // A dead connection is skipped everywhere and erased at the end of the loop iteration.
  bool dead = false;

  ~Connection() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }

  // Queues a stream only if it is not already queued, not blocked and has work.
  void Schedule(Stream& s) {
    if (s.queued || s.blocked || !s.HasWork()) return;
    s.queued = true;
    send_queue.push_back(s.id);
  }

  // The user_data given to ngtcp2_conn_server_new in Accept is this Connection.
  static Connection* Of(void* user_data) { return static_cast<Connection*>(user_data); }

  // The crypto helper reaches the ngtcp2_conn through the ref that Accept installs as the GnuTLS
  // session pointer.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn;
  }
  static void Rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
  }
  // Fills a random id and stateless reset token, then maps the id to this connection so packets
  // addressed to it are routed here.
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* user_data) {
    Connection* c = Of(user_data);
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    const std::string key = CidKey(cid->data, cid->datalen);
    c->cids.push_back(key);
    c->server->by_cid_[key] = c;
    return 0;
  }
  // Drops the retired id from both the server map and this connection's list.
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection* c = Of(user_data);
    const std::string key = CidKey(cid->data, cid->datalen);
    c->server->by_cid_.erase(key);
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
    return 0;
  }
  // established gates the posted stream operations and lifts the handshake stall for this
  // connection.
  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Connection* c = Of(user_data);
    c->established = true;
    c->server->handshakes_completed_.fetch_add(1);
    return 0;
  }
  // Gives each peer-opened stream a map entry and counts it.
  static int StreamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    Connection* c = Of(user_data);
    c->streams[stream_id].id = stream_id;
    c->server->streams_opened_by_peer_.fetch_add(1);
    return 0;
  }
  // Each received byte is credited back to both the stream and the connection window at once, so
  // the peer is not held back by flow control. Only client-initiated bidirectional streams (id & 3
  // == 0) reach the handler, and only they are echoed.
  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                            const uint8_t* data, size_t datalen, void* user_data, void*) {
    Connection* c = Of(user_data);
    c->server->bytes_received_.fetch_add(datalen);
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    const bool client_bidi = (stream_id & 0x3) == 0;
    if (client_bidi && c->server->stream_data_handler_ && datalen > 0) {
      c->server->stream_data_handler_(stream_id,
                                      std::string(reinterpret_cast<const char*>(data), datalen));
    }
    if (!client_bidi || !c->server->echo_.load()) return 0;
    // In echo mode the received bytes and FIN are queued on the same stream's send side.
    Stream& s = c->streams[stream_id];
    s.id = stream_id;
    s.Append(data, datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_pending = true;
    c->Schedule(s);
    return 0;
  }
  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t stream_id, uint64_t offset,
                                   uint64_t datalen, void* user_data, void*) {
    Connection* c = Of(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) it->second.Ack(offset, datalen);
    return 0;
  }
  // With extend_streams_on_close, each closed peer-opened stream raises the peer's stream limit by
  // one, so the peer can keep opening streams past options_.max_streams_bidi.
  static int StreamClose(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data,
                         void*) {
    Connection* c = Of(user_data);
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) &&
        c->server->options_.extend_streams_on_close) {
      if (ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) it->second.shut = true;
    return 0;
  }
  // Records the code and id for tests under observed_mutex_; the actual shutdown waits for
  // to_shut.
  static int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                         void* user_data, void*) {
    Connection* c = Of(user_data);
    {
      std::lock_guard<std::mutex> lock(c->server->observed_mutex_);
      c->server->stream_reset_codes_.push_back(app_error_code);
      c->server->stream_reset_ids_.push_back(stream_id);
    }
    c->to_shut.push_back(stream_id);
    return 0;
  }
  // Marks the stream shut so FlushConnection stops writing to it.
  static int StreamStopSending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    Connection* c = Of(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) it->second.shut = true;
    return 0;
  }
  // Clears blocked and requeues the stream now that the peer has widened its window.
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                                 void*) {
    Connection* c = Of(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) {
      it->second.blocked = false;
      c->Schedule(it->second);
    }
    return 0;
  }
};

QuicTestServer::QuicTestServer(Options options) : options_(std::move(options)) {}

QuicTestServer::~QuicTestServer() { Stop(); }

// Probability from 0 to 1 of dropping each received (rx) or sent (tx) datagram; 0 turns loss off.
void QuicTestServer::SetLoss(double rx, double tx) {
  rx_loss_.store(rx);
  tx_loss_.store(tx);
}

// Loads the certificate and key, parses ip as IPv4 and then as IPv6, and binds options_.port.
// port_ is read back with getsockname, so a bound port 0 reports the kernel's choice. On failure
// it returns false and leaves the partial state for Stop to release.
bool QuicTestServer::Start(const std::string& ip) {
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) return false;
  if (gnutls_certificate_set_x509_key_file(credentials_, options_.cert_file.c_str(),
                                           options_.key_file.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
    return false;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  fd_ = socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  local_len_ = sizeof(local_addr_);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_addr_), &local_len_);
  port_ = ntohs(local_addr_.ss_family == AF_INET6
                    ? reinterpret_cast<sockaddr_in6*>(&local_addr_)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&local_addr_)->sin_port);
  // Larger socket buffers for bulk tests; a failure here is ignored.
  const int size = 4 * 1024 * 1024;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // Written by Post and Stop to wake the ppoll in Run.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void QuicTestServer::Stop() {
  // exchange makes only the first call signal and join; a second call, such as the one from the
  // destructor, skips straight to cleanup.
  if (running_.exchange(false)) {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
      // The thread also wakes on its own deadline.
    }
    thread_.join();
  }
  // Cleared only after the join, so the server thread is no longer using these.
  connections_.clear();
  by_cid_.clear();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = -1;
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  credentials_ = nullptr;
}

// The task runs on the server thread at its next loop iteration, and tasks run in the order they
// were posted.
void QuicTestServer::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    // Full counter: the thread is awake anyway.
  }
}

void QuicTestServer::RunPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    // Swapping under the lock and running outside it lets a task Post without deadlock. A task
    // posted during the run waits for the next iteration, which the eventfd write wakes at once.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

// Each live connection gets one CONNECTION_CLOSE with the given transport or application code and
// is marked dead. The reason is captured by value, so it outlives the caller.
void QuicTestServer::CloseAll(uint64_t code, bool application, const std::string& reason) {
  Post([this, code, application, reason] {
    for (auto& c : connections_) {
      if (c->dead) continue;
      ngtcp2_connection_close_error ccerr;
      const auto* text = reinterpret_cast<const uint8_t*>(reason.data());
      if (application) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, text, reason.size());
      } else {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, code, text, reason.size());
      }
      uint8_t buffer[kMaxPacket];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buffer,
                                                                sizeof(buffer), &ccerr, NowNs());
      if (n > 0) SendDatagram(buffer, static_cast<size_t>(n), c->peer, c->peer_len);
      c->dead = true;
    }
  });
}

// Opens one stream per established connection. A connection where opening fails, for example at
// the peer's stream limit, is skipped and its id is not recorded.
void QuicTestServer::OpenServerStream(bool bidi, const std::string& data, bool fin) {
  Post([this, bidi, data, fin] {
    for (auto& c : connections_) {
      if (c->dead || !c->established) continue;
      int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
      if (rv != 0) continue;
      Stream& s = c->streams[id];
      s.id = id;
      s.Append(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      s.fin_pending = fin;
      c->Schedule(s);
      {
        std::lock_guard<std::mutex> lock(observed_mutex_);
        server_stream_ids_.push_back(id);
      }
      FlushConnection(c.get());
    }
  });
}

// Sends a zero-length UDP datagram to each live peer directly, bypassing the loss, delay and
// silent settings.
void QuicTestServer::SendEmptyDatagram() {
  Post([this] {
    for (auto& c : connections_) {
      if (!c->dead) sendto(fd_, "", 0, 0, reinterpret_cast<sockaddr*>(&c->peer), c->peer_len);
    }
  });
}

std::vector<uint64_t> QuicTestServer::stream_reset_codes() const {
  std::lock_guard<std::mutex> lock(observed_mutex_);
  return stream_reset_codes_;
}

std::vector<int64_t> QuicTestServer::stream_reset_ids() const {
  std::lock_guard<std::mutex> lock(observed_mutex_);
  return stream_reset_ids_;
}

// operator[] creates the stream entry when stream_id is new on a connection.
void QuicTestServer::SendOnStream(int64_t stream_id, const std::string& data) {
  Post([this, stream_id, data] {
    for (auto& c : connections_) {
      if (c->dead || !c->established) continue;
      Stream& s = c->streams[stream_id];
      s.id = stream_id;
      s.Append(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      c->Schedule(s);
      FlushConnection(c.get());
    }
  });
}

// Shuts the stream down in ngtcp2 and marks the local entry shut so no more data is written to it.
void QuicTestServer::ResetStream(int64_t stream_id, uint64_t code) {
  Post([this, stream_id, code] {
    for (auto& c : connections_) {
      if (c->dead || !c->established) continue;
      ngtcp2_conn_shutdown_stream(c->conn, stream_id, code);
      auto it = c->streams.find(stream_id);
      if (it != c->streams.end()) it->second.shut = true;
      FlushConnection(c.get());
    }
  });
}

std::vector<int64_t> QuicTestServer::server_stream_ids() const {
  std::lock_guard<std::mutex> lock(observed_mutex_);
  return server_stream_ids_;
}

// Polls predicate every 2 ms on the calling thread. Anything it reads must be atomic or locked,
// because the server thread writes it.
bool QuicTestServer::WaitFor(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each iteration waits, drains the eventfd, runs posted tasks, reads up to 256 datagrams, handles
// timer expiry and flushes every live connection, sends due delayed datagrams, and erases dead
// connections.
void QuicTestServer::Run() {
  uint8_t buffer[65536];
  while (running_.load()) {
    const int64_t deadline = NextDeadlineNs();
    const int64_t now = NowNs();
    // Waits until the earliest timer but never more than 100 ms; INT64_MAX means no timer.
    // Example: an expiry 3 ms ahead gives a 3 ms wait.
    int64_t wait_ns =
        deadline == INT64_MAX ? 100 * 1000000LL : std::max<int64_t>(0, deadline - now);
    wait_ns = std::min<int64_t>(wait_ns, 100 * 1000000LL);
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    ppoll(fds, 2, &ts, nullptr);
    // Reading resets the eventfd counter so it does not stay readable.
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      if (read(wake_fd_, &count, sizeof(count)) < 0) {
        // Already drained.
      }
    }
    RunPosted();
    if (fds[0].revents & POLLIN) {
      // At most 256 datagrams per iteration, so timers and posted tasks still run during a flood.
      for (int i = 0; i < 256; ++i) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        HandleDatagram(buffer, static_cast<size_t>(n), from, from_len);
      }
    }
    const int64_t after = NowNs();
    for (auto& c : connections_) {
      if (c->dead) continue;
      // A failed expiry handler (for example, idle timeout) ends the connection without sending a
      // close.
      if (static_cast<int64_t>(ngtcp2_conn_get_expiry(c->conn)) <= after) {
        const int rv = ngtcp2_conn_handle_expiry(c->conn, after);
        if (rv != 0) {
          c->dead = true;
          continue;
        }
      }
      FlushConnection(c.get());
    }
    SendDueDelayed();
    RemoveClosed();
  }
}

// Earliest ngtcp2 expiry or delayed-send due time. The INT64_MAX check leaves out expiry values
// too large for the signed deadline.
int64_t QuicTestServer::NextDeadlineNs() {
  int64_t deadline = INT64_MAX;
  for (auto& c : connections_) {
    if (c->dead) continue;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
    if (expiry < static_cast<ngtcp2_tstamp>(INT64_MAX)) {
      deadline = std::min(deadline, static_cast<int64_t>(expiry));
    }
  }
  for (const Delayed& d : delayed_) deadline = std::min(deadline, d.due_ns);
  return deadline;
}

void QuicTestServer::HandleDatagram(const uint8_t* data, size_t length,
                                    const sockaddr_storage& from, socklen_t from_len) {
  // Every datagram is counted, including the ones dropped below.
  datagrams_received_.fetch_add(1);
  if (silent_.load()) return;
  if (rx_loss_.load() > 0 &&
      std::uniform_real_distribution<double>(0, 1)(random_) < rx_loss_.load()) {
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kScidLength) != 0) return;
  Connection* c = nullptr;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) c = it->second;
  if (c == nullptr) {
    // While the handshake is stalled, unknown ids are not accepted and packets for connections
    // that are not yet established are ignored.
    if (stall_handshake_.load()) return;
    c = Accept(data, length, from, from_len);
    if (c == nullptr) return;
  }
  if (c->dead) return;
  if (stall_handshake_.load() && !c->established) return;
  ngtcp2_path path;
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_);
  path.local.addrlen = local_len_;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&from));
  path.remote.addrlen = from_len;
  path.user_data = nullptr;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, length, NowNs());
  // DRAINING means the peer closed, so its application code is recorded. DROP_CONN and CLOSING
  // send nothing. Any other error sends a close carrying the TLS alert or the library error. Every
  // error case marks the connection dead.
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        last_peer_close_code_.store(static_cast<int64_t>(ccerr.error_code));
      }
    } else if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ccerr;
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      uint8_t buffer[kMaxPacket];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buffer,
                                                                sizeof(buffer), &ccerr, NowNs());
      if (n > 0) SendDatagram(buffer, static_cast<size_t>(n), c->peer, c->peer_len);
    }
    c->dead = true;
    return;
  }
  // Deferred shutdowns of streams the peer reset during this packet, with code 0.
  for (int64_t id : c->to_shut) ngtcp2_conn_shutdown_stream(c->conn, id, 0);
  c->to_shut.clear();
  FlushConnection(c);
}

// ngtcp2_accept rejects anything that is not a client's first packet. If setup fails, the
// unique_ptr frees the partial Connection and nullptr is returned.
QuicTestServer::Connection* QuicTestServer::Accept(const uint8_t* data, size_t length,
                                                   const sockaddr_storage& from,
                                                   socklen_t from_len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return nullptr;
  auto c = std::make_unique<Connection>();
  c->server = this;
  c->peer = from;
  c->peer_len = from_len;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = options_.max_streams_bidi;
  params.initial_max_streams_uni = 100;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.idle_timeout_s) * NGTCP2_SECONDS;
  // Advertises a random stateless reset token for the id chosen below.
  params.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof(params.stateless_reset_token));
  // The server must echo the client's first destination id in its transport parameters.
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kScidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  // ngtcp2_crypto helpers handle packet protection and the handshake; the Connection statics keep
  // per-connection bookkeeping.
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = &Connection::Rand;
  callbacks.get_new_connection_id = &Connection::GetNewConnectionId;
  callbacks.remove_connection_id = &Connection::RemoveConnectionId;
  callbacks.handshake_completed = &Connection::HandshakeCompleted;
  callbacks.stream_open = &Connection::StreamOpen;
  callbacks.recv_stream_data = &Connection::RecvStreamData;
  callbacks.acked_stream_data_offset = &Connection::AckedStreamDataOffset;
  callbacks.stream_close = &Connection::StreamClose;
  callbacks.stream_reset = &Connection::StreamReset;
  callbacks.stream_stop_sending = &Connection::StreamStopSending;
  callbacks.extend_max_stream_data = &Connection::ExtendMaxStreamData;

  ngtcp2_path path;
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->peer);
  path.remote.addrlen = c->peer_len;
  path.user_data = nullptr;
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return nullptr;
  }
  // Server session with early data enabled and no automatic session ticket.
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA |
                               GNUTLS_NO_AUTO_SEND_TICKET) != 0) {
    c->tls = nullptr;
    return nullptr;
  }
  ngtcp2_crypto_gnutls_configure_server_session(c->tls);
  gnutls_priority_set_direct(c->tls, kTlsPriority, nullptr);
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials_);
  gnutls_datum_t alpn;
  alpn.data = reinterpret_cast<unsigned char*>(options_.alpn.data());
  alpn.size = static_cast<unsigned>(options_.alpn.size());
  // Mandatory ALPN: the handshake fails unless the client offers options_.alpn.
  gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // Links the GnuTLS session back to this connection for GetConn.
  c->ref.get_conn = &Connection::GetConn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

  // Registers both the server's id and the client's original destination id, and keeps both in
  // cids for Forget.
  const std::string key = CidKey(scid.data, scid.datalen);
  c->cids.push_back(key);
  by_cid_[key] = c.get();
  // Packets may still carry the client's first destination id.
  const std::string odcid = CidKey(hd.dcid.data, hd.dcid.datalen);
  c->cids.push_back(odcid);
  by_cid_[odcid] = c.get();
  connections_accepted_.fetch_add(1);
  connections_.push_back(std::move(c));
  return connections_.back().get();
}

// Writes at most 64 datagrams per call. Each pass takes the first queued stream that still has
// work and is not blocked, dropping stale queue entries. It gathers up to 16 unsent chunk pieces
// starting at chunk/pos and lets ngtcp2 pack them with any control frames.
void QuicTestServer::FlushConnection(Connection* c) {
  if (c->dead) return;
  uint8_t buffer[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const int64_t ts = NowNs();
  for (int datagrams = 0; datagrams < 64;) {
    Stream* s = nullptr;
    while (!c->send_queue.empty()) {
      auto it = c->streams.find(c->send_queue.front());
      if (it != c->streams.end() && it->second.HasWork() && !it->second.blocked) {
        s = &it->second;
        break;
      }
      if (it != c->streams.end()) it->second.queued = false;
      c->send_queue.pop_front();
    }
    ngtcp2_vec vecs[16];
    size_t count = 0;
    int64_t stream_id = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool all_gathered = false;
    if (s != nullptr) {
      size_t pos = s->pos;
      for (size_t i = s->chunk; i < s->chunks.size() && count < 16; ++i) {
        vecs[count].base = reinterpret_cast<uint8_t*>(s->chunks[i].data()) + pos;
        vecs[count].len = s->chunks[i].size() - pos;
        ++count;
        pos = 0;
      }
      // FIN is requested only when every remaining chunk was gathered, so it never comes before
      // unsent bytes.
      all_gathered = s->chunk + count >= s->chunks.size();
      stream_id = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin_pending && all_gathered) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buffer, sizeof(buffer),
                                                     &written, flags, stream_id, vecs, count, ts);
    // A stream that was written goes to the back of the queue, if it still has work, so streams
    // share the 64-datagram budget.
    if (s != nullptr && written >= 0) {
      s->MarkSent(static_cast<size_t>(written));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      c->send_queue.pop_front();
      s->queued = false;
      c->Schedule(*s);
    }
    if (n < 0) {
      // WRITE_MORE means the packet still has room, so the loop fills it with more stream data
      // before sending.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        continue;
      }
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->shut = true;
        continue;
      }
      c->dead = true;
      return;
    }
    // Zero means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    SendDatagram(buffer, static_cast<size_t>(n), c->peer, c->peer_len);
    ++datagrams;
  }
  // Records the send time for ngtcp2's pacing.
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
}

// Applies silence, random tx loss and then the configured delay to every datagram built here;
// delayed copies are sent later by SendDueDelayed.
void QuicTestServer::SendDatagram(const uint8_t* data, size_t length, const sockaddr_storage& to,
                                  socklen_t to_len) {
  if (silent_.load()) return;
  if (tx_loss_.load() > 0 &&
      std::uniform_real_distribution<double>(0, 1)(random_) < tx_loss_.load()) {
    return;
  }
  const int delay = delay_ms_.load();
  if (delay > 0) {
    delayed_.push_back(
        {NowNs() + delay * 1000000LL, std::vector<uint8_t>(data, data + length), to, to_len});
    return;
  }
  sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), to_len);
}

// Sends due datagrams and compacts the rest in place, keeping their order.
void QuicTestServer::SendDueDelayed() {
  const int64_t now = NowNs();
  size_t kept = 0;
  for (size_t i = 0; i < delayed_.size(); ++i) {
    Delayed& d = delayed_[i];
    if (d.due_ns <= now) {
      sendto(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
             d.to_len);
    } else {
      if (kept != i) delayed_[kept] = std::move(d);
      ++kept;
    }
  }
  delayed_.resize(kept);
}

// Forget runs before erase because erase destroys the Connection that by_cid_ still points to.
void QuicTestServer::RemoveClosed() {
  for (auto& c : connections_) {
    if (c->dead) Forget(c.get());
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::unique_ptr<Connection>& c) { return c->dead; }),
                     connections_.end());
}

// Erases only entries that still map to c, so an id already re-registered to another connection
// stays.
void QuicTestServer::Forget(Connection* c) {
  for (const std::string& key : c->cids) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
  }
  c->cids.clear();
}

}  // namespace quic_test
