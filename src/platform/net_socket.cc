/*
 * Wraps BSD sockets: Address values are converted to and from sockaddr_storage at each call, every
 * socket opened or accepted here is non-blocking and close-on-exec, and failures return -1 or
 * false with the reason in errno, read by LastError and ErrorText. Poll waits for readiness using
 * its own flag values. Connect can return kInProgress, and TakePendingError later gives the
 * outcome. WakeupFd is an eventfd that another thread signals to make a Poll including it return
 * early.
 */
#include "platform/net_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vexo::platform::net {
namespace {

// Only stored and read through SetIcmpPreferDatagram and IcmpPreferDatagram; atomic, so any thread
// may use them.
std::atomic<bool> g_icmp_prefer_datagram{false};

// Any family other than kIPv6 maps to AF_INET.
int ToAf(Family family) { return family == Family::kIPv6 ? AF_INET6 : AF_INET; }

socklen_t ToSockaddr(const Address& a, sockaddr_storage* ss) {
  // Zeroed first so sin_zero, sin6_flowinfo and the unused tail are 0; the returned length is that
  // of the family's own struct, which bind, connect and sendto take.
  std::memset(ss, 0, sizeof(*ss));
  if (a.family == Family::kIPv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip, 16);
    s6->sin6_scope_id = a.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  // IPv4 uses only the first 4 bytes of ip.
  std::memcpy(&s4->sin_addr, a.ip, 4);
  return sizeof(sockaddr_in);
}

bool FromSockaddr(const sockaddr* sa, Address* out) {
  Address a;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = Family::kIPv6;
    std::memcpy(a.ip, &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
    a.scope_id = s6->sin6_scope_id;
  } else if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = Family::kIPv4;
    std::memcpy(a.ip, &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  } else {
    // Other families, such as a Unix socket, return false and leave *out as it was.
    return false;
  }
  *out = a;
  return true;
}

bool OptionLevel(Option option, int* level, int* name) {
  switch (option) {
    case Option::kNoDelay:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return true;
    case Option::kRecvBuffer:
      *level = SOL_SOCKET;
      *name = SO_RCVBUF;
      return true;
    case Option::kSendBuffer:
      *level = SOL_SOCKET;
      *name = SO_SNDBUF;
      return true;
    case Option::kTtl:
      *level = IPPROTO_IP;
      *name = IP_TTL;
      return true;
    case Option::kUnicastHops:
      *level = IPPROTO_IPV6;
      *name = IPV6_UNICAST_HOPS;
      return true;
    case Option::kBroadcast:
      *level = SOL_SOCKET;
      *name = SO_BROADCAST;
      return true;
    case Option::kV6Only:
      *level = IPPROTO_IPV6;
      *name = IPV6_V6ONLY;
      return true;
    case Option::kReuseAddress:
      *level = SOL_SOCKET;
      *name = SO_REUSEADDR;
      return true;
  }
  // Reached only for a value outside the enum; SetOption and GetOption then fail without touching
  // the socket.
  return false;
}

}  // namespace

bool ParseAddressAs(Family family, const char* text, uint16_t port, Address* out) {
  if (text == nullptr || out == nullptr) return false;
  Address a;
  a.family = family;
  a.port = port;
  // inet_pton returns 1 only for a complete, valid text of that family, and *out changes only
  // then.
  if (inet_pton(ToAf(family), text, a.ip) != 1) return false;
  *out = a;
  return true;
}

bool ParseAddress(const char* text, uint16_t port, Address* out) {
  return ParseAddressAs(Family::kIPv6, text, port, out) ||
         ParseAddressAs(Family::kIPv4, text, port, out);
}

std::string FormatAddress(const Address& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  // An empty string signals failure.
  if (inet_ntop(ToAf(address.family), address.ip, buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

bool IsV4Mapped(const Address& a) {
  if (a.family != Family::kIPv6) return false;
  // A v4-mapped address is ten zero bytes, then 0xff 0xff, then the IPv4 address, as in
  // ::ffff:192.0.2.1.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.ip, kPrefix, 12) == 0;
}

int OpenSocket(Family family, SocketKind kind) {
  int type = SOCK_STREAM;
  int protocol = 0;
  switch (kind) {
    case SocketKind::kStream:
      type = SOCK_STREAM;
      break;
    case SocketKind::kDatagram:
      type = SOCK_DGRAM;
      break;
    case SocketKind::kIcmpRaw:
      type = SOCK_RAW;
      // Both ICMP kinds pass the family's ICMP protocol; only the socket type tells raw from
      // datagram.
      protocol = family == Family::kIPv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
      break;
    case SocketKind::kIcmpDatagram:
      type = SOCK_DGRAM;
      protocol = family == Family::kIPv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
      break;
  }
  // The flags are set at creation, so there is no moment in which an exec on another thread could
  // inherit a blocking or inheritable socket.
  return socket(ToAf(family), type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int CloseSocket(int fd) { return close(fd); }

int Bind(int fd, const Address& address) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, &ss);
  return bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
}

int Listen(int fd, int backlog) { return listen(fd, backlog); }

int Accept(int fd, Address* peer) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  // accept4 gives the new socket the same non-blocking, close-on-exec flags; peer stays unchanged
  // when the family is neither IPv4 nor IPv6.
  int c = accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c >= 0 && peer != nullptr) FromSockaddr(reinterpret_cast<sockaddr*>(&ss), peer);
  return c;
}

ConnectResult Connect(int fd, const Address& address) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(address, &ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return ConnectResult::kDone;
  // A non-blocking stream socket normally answers EINPROGRESS; the caller then waits for kPollOut
  // and reads the result with TakePendingError.
  return errno == EINPROGRESS ? ConnectResult::kInProgress : ConnectResult::kFailed;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
long Send(int fd, const void* data, size_t length) { return send(fd, data, length, MSG_NOSIGNAL); }

long Recv(int fd, void* buffer, size_t size) { return recv(fd, buffer, size, 0); }

long SendTo(int fd, const void* data, size_t length, const Address& to) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, &ss);
  return sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
}

long RecvFrom(int fd, void* buffer, size_t size, Address* from) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  std::memset(&ss, 0, sizeof(ss));
  long r = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  // A sender of another family is reported as a default Address rather than stale contents.
  if (r >= 0 && from != nullptr && !FromSockaddr(reinterpret_cast<sockaddr*>(&ss), from)) {
    *from = Address{};
  }
  return r;
}

// Ends both directions; the descriptor stays open until CloseSocket.
int Shutdown(int fd) { return shutdown(fd, SHUT_RDWR); }

bool LocalAddress(int fd, Address* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out);
}

bool PeerAddress(int fd, Address* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out);
}

int Available(int fd) {
  int n = 0;
  // FIONREAD gives the bytes queued for reading; -1 when the ioctl fails.
  if (ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

int TakePendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it; -1 means getsockopt itself failed, 0 means no pending error.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

bool SetOption(int fd, Option option, int value) {
  int level = 0, name = 0;
  if (!OptionLevel(option, &level, &name)) return false;
  // Every option is passed as an int, the size each of the mapped options takes.
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

bool GetOption(int fd, Option option, int* value) {
  int level = 0, name = 0;
  if (value == nullptr || !OptionLevel(option, &level, &name)) return false;
  socklen_t len = sizeof(*value);
  return getsockopt(fd, level, name, value, &len) == 0;
}

bool IsRawSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_RAW;
}

int LastError() { return errno; }
void SetLastError(int error) { errno = error; }
// Both names are tested; where they share a value the second test changes nothing.
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool IsInterrupted(int error) { return error == EINTR; }

std::string ErrorText(int error) {
  char buf[256] = {};
  // GNU strerror_r returns the message pointer (maybe not buf).
  const char* msg = strerror_r(error, buf, sizeof(buf));
  return msg != nullptr ? msg : "";
}

int Poll(PollEntry* entries, size_t count, int timeout_ms) {
  // Small sets live on the stack; large ones (above 64) allocate.
  pollfd local[64];
  std::vector<pollfd> heap;
  pollfd* fds = local;
  if (count > 64) {
    heap.resize(count);
    fds = heap.data();
  }
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = entries[i].fd;
    // Only kPollIn and kPollOut are requested; the kernel reports POLLERR, POLLHUP and POLLNVAL
    // without being asked, and they are mapped back below.
    fds[i].events = static_cast<short>(((entries[i].events & kPollIn) ? POLLIN : 0) |
                                       ((entries[i].events & kPollOut) ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  // The result counts entries with any revents set, 0 after a time-out; a negative timeout_ms
  // waits without limit, and on -1 the entries' revents are left as they were.
  int r = poll(fds, count, timeout_ms);
  if (r < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    short rv = fds[i].revents;
    entries[i].revents =
        static_cast<short>(((rv & POLLIN) ? kPollIn : 0) | ((rv & POLLOUT) ? kPollOut : 0) |
                           ((rv & POLLERR) ? kPollError : 0) | ((rv & POLLHUP) ? kPollHangUp : 0) |
                           ((rv & POLLNVAL) ? kPollInvalid : 0));
  }
  return r;
}

bool Resolve(const char* host, std::vector<Address>* out, std::string* error) {
  out->clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  // AF_UNSPEC with AI_ADDRCONFIG returns IPv4 or IPv6 results only for families the host has
  // addresses in; SOCK_STREAM keeps one entry per address instead of one per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM leaves its reason in errno; other codes have their own text.
    if (error != nullptr) *error = rc == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(rc);
    return false;
  }
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    Address a;
    // Results carry port 0, as no service was asked for; entries of other families are skipped.
    if (p->ai_addr != nullptr && FromSockaddr(p->ai_addr, &a)) out->push_back(a);
  }
  freeaddrinfo(res);
  return true;
}

// eventfd returns -1 on failure, and that value is stored as it is.
WakeupFd::WakeupFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupFd::~WakeupFd() {
  if (fd_ != kInvalidFd) close(fd_);
}

void WakeupFd::Signal() {
  if (fd_ == kInvalidFd) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the descriptor readable.
  ssize_t r = write(fd_, &one, sizeof(one));
  (void)r;
}

void WakeupFd::Drain() {
  if (fd_ == kInvalidFd) return;
  uint64_t value = 0;
  // One read returns the counter and sets it to 0, so one Drain clears any number of Signal calls;
  // on an unsignalled descriptor the read fails with EAGAIN and nothing changes.
  ssize_t r = read(fd_, &value, sizeof(value));
  (void)r;
}

long RaiseDescriptorLimit(long count) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // Only raised, never lowered: with a soft limit of 1024 and a hard limit of 4096, count 10000
  // asks for 4096, while count 500 leaves 1024 and returns it.
  if (static_cast<long>(rl.rlim_cur) < count) {
    rlim_t want = static_cast<rlim_t>(count);
    if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back so the result is the limit actually in force, even when setrlimit refused.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

void SetIcmpPreferDatagram(bool prefer) { g_icmp_prefer_datagram.store(prefer); }
bool IcmpPreferDatagram() { return g_icmp_prefer_datagram.load(); }

}  // namespace vexo::platform::net
