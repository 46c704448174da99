/*
 * Runs the fake name service: the constructor binds two UDP sockets, a TCP listener and an
 * eventfd, then starts Run on its own thread. Run polls them all, cuts each 6-byte-head frame from
 * a datagram or a connection's stream into a Request, and Handle records it under mutex_, wakes
 * waiters and calls the test's handler. The Reply's outputs are sent at once or queued in held_
 * until Release sets release_ and wakes Run, which sends them on the fake thread. The answer
 * builders below write the protobuf envelope by hand and frame it for sending.
 */
#include "servers/nameservice/fake_name_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kernel/modules/dns/vexons-request/protocol/vexons.pb.h"

namespace ns_fake {
namespace {

// Head layout: two bytes Frame writes as 0xAF, 0 (not checked on read), then the command and the
// body length, each big-endian.
constexpr size_t kHead = 6;

// Tries the text as IPv4, then IPv6; false when it is neither, such as a host name.
bool MakeAddress(const std::string& ip, uint16_t port, sockaddr_storage* out, socklen_t* len,
                 int* family) {
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Returns the bound descriptor, or -1 on failure; stream sockets also listen. With port 0 the
// system chooses, and *bound_port reports the real port.
int Bound(const std::string& ip, int type, uint16_t port, uint16_t* bound_port) {
  sockaddr_storage a;
  socklen_t len = 0;
  int family = 0;
  if (!MakeAddress(ip, port, &a, &len, &family)) return -1;
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return fd;
}

// Any family other than AF_INET is read as IPv6.
void PeerText(const sockaddr_storage& a, std::string* ip, uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    *port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    *port = ntohs(v6->sin6_port);
  }
  *ip = text;
}

// Yields "" when the body does not parse as Message.
template <typename Message>
std::string IdOf(const std::string& body) {
  Message m;
  return m.ParseFromString(body) ? m.request_id() : std::string();
}

// The request id of a request frame's body, by its command.
std::string RequestId(uint16_t command, const std::string& body) {
  // Maps a request command to its message type; any other command gets "". Each answer below uses
  // the request's number plus one, e.g. 6 resolves and ResolveAnswer frames command 7.
  switch (command) {
    case 1:
      return IdOf<proto_vexons::GetEntrancesRequest>(body);
    case 6:
      return IdOf<proto_vexons::ResolveDomainRequest>(body);
    case 10:
      return IdOf<proto_vexons::GetDetectConfigAddrRequest>(body);
    case 12:
      return IdOf<proto_vexons::GetNtpAddrsRequest>(body);
    case 14:
      return IdOf<proto_vexons::AccesshubDispatchRequest>(body);
    case 16:
      return IdOf<proto_vexons::GetVexoNSAddrsRequest>(body);
    default:
      return std::string();
  }
}

// Loops over partial sends; an error or zero-byte send ends it silently.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Base-128 varint, low 7 bits first, high bit set on all but the last byte. Example: 300 gives
// 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Key is field << 3 | 2 (length-delimited), then the length varint and the bytes; field 3 gives
// key 0x1A.
void PutBytes(std::string& out, int field, const std::string& bytes) {
  PutVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(out, bytes.size());
  out += bytes;
}

}  // namespace

FakeNameService::FakeNameService(const std::string& ip, uint16_t udp_port, uint16_t tcp_port)
    : ip_(ip) {
  sockaddr_storage unused;
  socklen_t len = 0;
  // Port 0 here only checks the text and learns family_; bad text returns with ok_ false and no
  // sockets.
  if (!MakeAddress(ip, 0, &unused, &len, &family_)) return;
  udp_fd_ = Bound(ip, SOCK_DGRAM, udp_port, &udp_port_);
  other_fd_ = Bound(ip, SOCK_DGRAM, 0, &other_port_);
  listen_fd_ = Bound(ip, SOCK_STREAM, tcp_port, &tcp_port_);
  // Written by Wake from other threads to break Run out of poll; non-blocking so Run's read never
  // waits.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ok_ = udp_fd_ >= 0 && other_fd_ >= 0 && listen_fd_ >= 0 && wake_fd_ >= 0;
  // Without every descriptor no thread runs; the destructor still closes whichever ones opened.
  if (ok_) thread_ = std::thread([this] { Run(); });
}

FakeNameService::~FakeNameService() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set under the lock and followed by Wake, so Run sees it on its next pass instead of after a
    // full 1 s poll.
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  // Closed after the join because only the fake thread touches connections_.
  for (Connection& c : connections_) close(c.fd);
  for (int fd : {udp_fd_, other_fd_, listen_fd_, wake_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// Handle copies the handler under the lock per request, so a change applies from the next request.
void FakeNameService::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> g(mutex_);
  handler_ = std::move(handler);
}

void FakeNameService::SetCloseOnAccept(bool close) {
  std::lock_guard<std::mutex> g(mutex_);
  close_on_accept_ = close;
}

std::vector<Request> FakeNameService::Requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

bool FakeNameService::WaitForRequests(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> l(mutex_);
  // Notified by Handle; returns false if the count is still short at the timeout.
  return changed_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                           [&] { return requests_.size() >= count; });
}

int FakeNameService::PeerCloses() {
  std::lock_guard<std::mutex> g(mutex_);
  return peer_closes_;
}

int FakeNameService::Accepted() {
  std::lock_guard<std::mutex> g(mutex_);
  return accepted_;
}

bool FakeNameService::WaitForPeerCloses(int count, int timeout_ms) {
  std::unique_lock<std::mutex> l(mutex_);
  // Notified by OnStream when a connection's read ends.
  return changed_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                           [&] { return peer_closes_ >= count; });
}

void FakeNameService::Release() {
  {
    // Only flags the release; held_ is drained by Run on the fake thread, so the caller never
    // touches it.
    std::lock_guard<std::mutex> g(mutex_);
    release_ = true;
  }
  Wake();
}

void FakeNameService::Wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

void FakeNameService::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    bool release = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stop_) return;
      release = release_;
      release_ = false;
    }
    // held_ is swapped out before sending so it starts empty; items go out in queue order, and a
    // Pending with close shuts the connection after the outputs queued before it.
    if (release) {
      std::vector<Pending> held;
      held.swap(held_);
      for (const Pending& p : held) {
        Send(p.out, p.tcp_fd, p.peer.data(), static_cast<unsigned>(p.peer.size()));
        // Shutdown leaves the descriptor in connections_; it is closed and removed in OnStream
        // once its read ends.
        if (p.close && p.tcp_fd >= 0) shutdown(p.tcp_fd, SHUT_RDWR);
      }
    }
    fds.clear();
    // Fixed order: indices 0 to 3 are wake, UDP, other UDP and listener; connection i sits at 4 +
    // i.
    for (int fd : {wake_fd_, udp_fd_, other_fd_, listen_fd_}) fds.push_back(pollfd{fd, POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back(pollfd{c.fd, POLLIN, 0});
    // The 1 s timeout makes the loop recheck stop_ and release_ even without a wake.
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof(n));
    }
    if (fds[1].revents != 0) OnDatagram(udp_fd_);
    if (fds[2].revents != 0) OnDatagram(other_fd_);
    if (fds[3].revents != 0) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        bool close_now;
        {
          std::lock_guard<std::mutex> g(mutex_);
          ++accepted_;
          close_now = close_on_accept_;
        }
        changed_.notify_all();
        if (close_now) {
          close(fd);
        } else {
          // Appended after the poll set was built, so it has no entry in this pass's fds.
          connections_.push_back(Connection{fd, {}});
        }
      }
    }
    // Connections polled in this pass are the first fds.size() - 4.
    const size_t polled = fds.size() - 4;
    // Walks backwards so erasing entry i does not shift entries still to visit. Example: three
    // polled connections plus one just accepted gives polled 3 and i = 2, 1, 0.
    for (size_t i = polled; i-- > 0;) {
      if (fds[4 + i].revents == 0) continue;
      Connection& c = connections_[i];
      OnStream(c);
      if (c.fd < 0) connections_.erase(connections_.begin() + static_cast<long>(i));
    }
  }
}

void FakeNameService::OnDatagram(int fd) {
  char buffer[65536];
  sockaddr_storage from;
  socklen_t len = sizeof(from);
  ssize_t n =
      recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  // One datagram is one frame; anything shorter than the head is dropped.
  if (n < static_cast<ssize_t>(kHead)) return;
  Request r;
  r.tcp = false;
  r.command = static_cast<uint16_t>((static_cast<uint8_t>(buffer[2]) << 8) |
                                    static_cast<uint8_t>(buffer[3]));
  size_t body = (static_cast<uint8_t>(buffer[4]) << 8) | static_cast<uint8_t>(buffer[5]);
  // A declared length past the datagram is cut to what arrived: n 10 with length 20 gives a 4-byte
  // body. Bytes past the declared length are ignored.
  if (kHead + body > static_cast<size_t>(n)) body = static_cast<size_t>(n) - kHead;
  r.body.assign(buffer + kHead, body);
  r.request_id = RequestId(r.command, r.body);
  PeerText(from, &r.peer_ip, &r.peer_port);
  // tcp_fd -1 makes Send answer over UDP to `from`.
  Handle(r, -1, &from, len);
}

void FakeNameService::OnStream(Connection& c) {
  char buffer[65536];
  // One recv per readiness; zero or an error marks the connection closed with fd -1, so Run erases
  // it.
  ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n <= 0) {
    close(c.fd);
    c.fd = -1;
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++peer_closes_;
    }
    changed_.notify_all();
    return;
  }
  c.buffer.append(buffer, static_cast<size_t>(n));
  sockaddr_storage peer;
  socklen_t len = sizeof(peer);
  getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &len);
  // One read may yield several frames, or leave a partial one in the buffer for the next read.
  while (c.buffer.size() >= kHead) {
    const size_t body =
        (static_cast<uint8_t>(c.buffer[4]) << 8) | static_cast<uint8_t>(c.buffer[5]);
    if (c.buffer.size() < kHead + body) break;
    Request r;
    r.tcp = true;
    r.command = static_cast<uint16_t>((static_cast<uint8_t>(c.buffer[2]) << 8) |
                                      static_cast<uint8_t>(c.buffer[3]));
    r.body = c.buffer.substr(kHead, body);
    r.request_id = RequestId(r.command, r.body);
    PeerText(peer, &r.peer_ip, &r.peer_port);
    c.buffer.erase(0, kHead + body);
    Handle(r, c.fd, nullptr, 0);
  }
}

void FakeNameService::Handle(const Request& request, int tcp_fd, const void* peer,
                             unsigned peer_len) {
  Handler handler;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Recorded before the handler runs, so WaitForRequests also counts requests left unanswered.
    requests_.push_back(request);
    // The handler is called after the lock is released, so it can call the locking getters without
    // deadlock.
    handler = handler_;
  }
  changed_.notify_all();
  if (!handler) return;
  const Reply reply = handler(request);
  bool held = false;
  for (const Output& out : reply.outputs) {
    // Once one output is held, all later ones are held too so the order stays.
    if (out.hold || held) {
      held = true;  // later outputs keep their order behind a held one
      Pending p{out, tcp_fd, std::string(static_cast<const char*>(peer), peer_len), false};
      held_.push_back(std::move(p));
      continue;
    }
    Send(out, tcp_fd, peer, peer_len);
  }
  if (reply.close && tcp_fd >= 0) {
    if (held) {
      // The close is queued as a Pending with empty bytes, which Send skips, so Run shuts down
      // only after the held outputs.
      held_.push_back(Pending{Output{}, tcp_fd, std::string(), true});
    } else {
      shutdown(tcp_fd, SHUT_RDWR);
    }
  }
}

void FakeNameService::Send(const Output& out, int tcp_fd, const void* peer, unsigned peer_len) {
  if (out.bytes.empty()) return;
  if (tcp_fd >= 0) {
    // split_at of 0 or less, or not below the size, means one write. Example: 20 bytes with
    // split_at 6 send 6, then 14 after 30 ms.
    size_t first = out.split_at > 0 && static_cast<size_t>(out.split_at) < out.bytes.size()
                       ? static_cast<size_t>(out.split_at)
                       : out.bytes.size();
    WriteAll(tcp_fd, out.bytes.data(), first);
    if (first < out.bytes.size()) {
      // Far enough apart that the client reads the two parts separately.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      WriteAll(tcp_fd, out.bytes.data() + first, out.bytes.size() - first);
    }
    return;
  }
  // from_other_port makes the answer come from other_port().
  int fd = out.from_other_port ? other_fd_ : udp_fd_;
  sendto(fd, out.bytes.data(), out.bytes.size(), 0, static_cast<const sockaddr*>(peer), peer_len);
}

// Example: command 13 with a 5-byte body gives AF 00 00 0D 00 05, then the body.
std::string Frame(uint16_t command, const std::string& body) {
  std::string out;
  out.push_back(static_cast<char>(0xAF));
  out.push_back(0);
  PutU16(out, command);
  PutU16(out, static_cast<uint16_t>(body.size()));
  return out + body;
}

std::string Answer(uint16_t command, int32_t code, const char* message,
                   const google::protobuf::MessageLite* data) {
  std::string body;
  // Field 1 (key 0x08) carries the code as a varint; a negative code is widened to 64 bits first,
  // giving 10 bytes. Code 0 encodes as 08 00.
  PutVarint(body, 1 << 3);
  PutVarint(body, static_cast<uint64_t>(static_cast<int64_t>(code)));
  if (message != nullptr) PutBytes(body, 2, message);
  if (data != nullptr) PutBytes(body, 3, data->SerializeAsString());
  return Frame(command, body);
}

std::string NtpAnswer(const std::string& request_id, const std::vector<std::string>& addrs,
                      int32_t code, const char* message) {
  proto_vexons::GetNtpAddrsResponseData data;
  data.set_request_id(request_id);
  for (const std::string& a : addrs) data.add_ntp_addrs(a);
  return Answer(13, code, message, &data);
}

namespace {

// Adds one entry per server with a TCP or a UDP part; an ip holding ':' goes to the IPv6 list.
void AddServers(const std::vector<Server>& servers,
                google::protobuf::RepeatedPtrField<proto_vexons::VexoNSAddr>* list) {
  for (const Server& s : servers) {
    proto_vexons::VexoNSAddr* entry = list->Add();
    if (s.tcp) {
      auto* t = entry->mutable_tcp();
      (s.ip.find(':') == std::string::npos ? t->add_ipv4(s.ip) : t->add_ipv6(s.ip));
      t->set_port(s.port);
    } else {
      auto* u = entry->mutable_udp();
      (s.ip.find(':') == std::string::npos ? u->add_ipv4(s.ip) : u->add_ipv6(s.ip));
      u->set_port(s.port);
    }
  }
}

// A template so the HTTP and the HTTPS entrance messages, which have the same setters, share one
// writer.
template <typename Addr>
void SetEntrance(const Entrance& e, Addr* a) {
  a->set_domain(e.domain);
  for (const std::string& ip : e.ips) {
    (ip.find(':') == std::string::npos ? a->add_ipv4(ip) : a->add_ipv6(ip));
  }
  a->set_port(e.port);
}

}  // namespace

std::string RedirectAnswer(const std::string& request_id, const std::vector<Server>& servers,
                           int32_t code) {
  proto_vexons::RedirectData data;
  data.set_request_id(request_id);
  AddServers(servers, data.mutable_ns_addrs());
  return Answer(3, code, nullptr, &data);
}

std::string ResolveAnswer(const std::string& request_id, const std::vector<std::string>& ips,
                          int32_t ttl_s, int32_t code) {
  proto_vexons::ResolveDomainResponseData data;
  data.set_request_id(request_id);
  for (const std::string& ip : ips) {
    (ip.find(':') == std::string::npos ? data.add_ipv4(ip) : data.add_ipv6(ip));
  }
  data.set_ttl(ttl_s);
  return Answer(7, code, nullptr, &data);
}

std::string EntrancesAnswer(const std::string& request_id, const Entrance& http,
                            const Entrance& https, const std::vector<Server>& servers,
                            int32_t strategy, int32_t ttl_s, uint64_t server_time, int32_t code) {
  proto_vexons::GetEntrancesResponseData data;
  data.set_request_id(request_id);
  data.set_strategy(strategy);
  AddServers(servers, data.mutable_ns_addrs());
  // Two service_addrs entries: the first holds only the HTTP entrance, the second only the HTTPS
  // one.
  SetEntrance(http, data.add_service_addrs()->mutable_http());
  SetEntrance(https, data.add_service_addrs()->mutable_https());
  data.set_ttl(ttl_s);
  data.set_server_time(server_time);
  return Answer(2, code, nullptr, &data);
}

std::string DetectConfigAnswer(const std::string& request_id, const std::string& url,
                               int32_t code) {
  proto_vexons::GetDetectConfigAddrResponseData data;
  data.set_request_id(request_id);
  data.set_detect_url(url);
  return Answer(11, code, nullptr, &data);
}

std::string DispatchAnswer(const std::string& request_id, const std::string& rand,
                           const std::string& group, const std::vector<std::string>& quic_nodes,
                           int32_t code) {
  proto_vexons::AccesshubDispatchResponseData data;
  data.set_request_id(request_id);
  data.set_rand(rand);
  // Every quic node goes into this single group.
  proto_vexons::AccesshubDispatchGroup* g = data.add_groups();
  g->set_group(group);
  for (const std::string& n : quic_nodes) g->add_quic_nodes(n);
  return Answer(15, code, nullptr, &data);
}

std::string ServerAddrsAnswer(const std::string& request_id, const std::vector<Server>& servers,
                              int32_t code) {
  proto_vexons::GetVexoNSAddrsResponseData data;
  data.set_request_id(request_id);
  AddServers(servers, data.mutable_ns_addrs());
  return Answer(17, code, nullptr, &data);
}

}  // namespace ns_fake
