// Thin interface over the Linux socket calls: sockets, addresses, options,
// readiness polling, name resolution and a wake-up descriptor.
//
// Contract for every function here:
// - Reentrant; any thread may call it. Nothing here blocks except Poll (for
//   its time-out), Resolve (for as long as the system resolver takes) and
//   WakeupPipe::Wait.
// - Descriptors are plain ints owned by the caller; -1 is the invalid one.
// - Failures return -1 (or false) and leave the reason in errno, unless a
//   function says otherwise. No function throws or logs.
// - No header of the operating system leaks out of this file: addresses,
//   options and poll bits have our own shapes and numbers.
#ifndef VEXO_PLATFORM_NET_SOCKET_H_
#define VEXO_PLATFORM_NET_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::platform::net {

constexpr int kInvalidFd = -1;

enum class Family { kIPv4, kIPv6 };

// An endpoint: IPv4 uses the first 4 bytes of `ip`; all fields in host order
// except the address bytes, which are in network order.
struct Address {
  Family family = Family::kIPv4;
  uint8_t ip[16] = {};
  uint16_t port = 0;
  uint32_t scope_id = 0;
};

// Parses a numeric IPv4 ("1.2.3.4") or IPv6 text; false when it is neither.
bool ParseAddress(const char* text, uint16_t port, Address* out);
// Parses only as the given family.
bool ParseAddressAs(Family family, const char* text, uint16_t port, Address* out);
// Numeric text of the address (no port); empty when it cannot be formatted.
std::string FormatAddress(const Address& address);
// True for ::ffff:a.b.c.d.
bool IsV4Mapped(const Address& address);

enum class SocketKind {
  kStream,        // TCP
  kDatagram,      // UDP
  kIcmpRaw,       // raw ICMP (IPv4) or ICMPv6 (IPv6); needs CAP_NET_RAW
  kIcmpDatagram,  // unprivileged "ping" socket (net.ipv4.ping_group_range)
};

// Opens a socket that is non-blocking and close-on-exec from the start.
int OpenSocket(Family family, SocketKind kind);
int CloseSocket(int fd);

int Bind(int fd, const Address& address);
int Listen(int fd, int backlog);
// Accepts one pending connection as a non-blocking descriptor; -1 with
// errno EAGAIN when none is pending.
int Accept(int fd, Address* peer);

enum class ConnectResult { kDone, kInProgress, kFailed };
ConnectResult Connect(int fd, const Address& address);

// One send/receive call each. Send never raises SIGPIPE.
long Send(int fd, const void* data, size_t length);
long Recv(int fd, void* buffer, size_t size);
long SendTo(int fd, const void* data, size_t length, const Address& to);
// `from` may be null.
long RecvFrom(int fd, void* buffer, size_t size, Address* from);
int Shutdown(int fd);

// Addresses bound to or connected by the socket.
bool LocalAddress(int fd, Address* out);
bool PeerAddress(int fd, Address* out);

// Bytes readable without blocking; -1 on failure.
int Available(int fd);
// The pending error of the socket (SO_ERROR), which also clears it; 0 when
// none, -1 when it cannot be read.
int TakePendingError(int fd);

enum class Option {
  kNoDelay,       // TCP_NODELAY
  kRecvBuffer,    // SO_RCVBUF
  kSendBuffer,    // SO_SNDBUF
  kTtl,           // IP_TTL (IPv4 level, whatever the socket's family)
  kUnicastHops,   // IPV6_UNICAST_HOPS
  kBroadcast,     // SO_BROADCAST
  kV6Only,        // IPV6_V6ONLY
  kReuseAddress,  // SO_REUSEADDR
};
bool SetOption(int fd, Option option, int value);
bool GetOption(int fd, Option option, int* value);

// The socket's type as opened: true for a raw ICMP socket, false for a ping
// socket or anything else.
bool IsRawSocket(int fd);

// errno helpers, so callers need no system headers.
int LastError();
void SetLastError(int error);
bool IsWouldBlock(int error);
bool IsInterrupted(int error);
std::string ErrorText(int error);

// Readiness polling (poll(2)).
enum PollBits : short {
  kPollIn = 0x1,
  kPollOut = 0x2,
  kPollError = 0x4,     // POLLERR
  kPollHangUp = 0x8,    // POLLHUP
  kPollInvalid = 0x10,  // POLLNVAL: the descriptor is not open
};
struct PollEntry {
  int fd = kInvalidFd;
  short events = 0;   // kPollIn / kPollOut wanted
  short revents = 0;  // filled in
};
// Waits up to `timeout_ms` (-1: no limit, 0: no wait). Returns the number of
// entries with revents set, 0 on time-out, -1 on failure (errno).
int Poll(PollEntry* entries, size_t count, int timeout_ms);

// Name resolution with getaddrinfo (unspecified family, stream type, address
// configured flag). Addresses come back in the resolver's order with port 0.
// On failure returns false and the resolver's message in `error`.
bool Resolve(const char* host, std::vector<Address>* out, std::string* error);

// A descriptor that becomes readable when signalled, to wake a thread that
// sleeps in Poll. Signal may be called from any thread; Drain only on the
// thread that polls. Backed by eventfd.
class WakeupFd {
 public:
  WakeupFd();
  ~WakeupFd();
  WakeupFd(const WakeupFd&) = delete;
  WakeupFd& operator=(const WakeupFd&) = delete;

  bool valid() const { return fd_ != kInvalidFd; }
  int fd() const { return fd_; }
  void Signal();
  void Drain();

 private:
  int fd_;
};

// Raises the process's open-descriptor limit to at least `count` (up to the
// hard limit); returns the soft limit in force afterwards.
long RaiseDescriptorLimit(long count);

// Tests may force ICMP sockets to the unprivileged ping kind (as on hosts
// where raw sockets are refused). Default false.
void SetIcmpPreferDatagram(bool prefer);
bool IcmpPreferDatagram();

}  // namespace vexo::platform::net

#endif  // VEXO_PLATFORM_NET_SOCKET_H_
