/*
 * Maps the procedural socket calls onto the platform net layer. It turns the family numbers 2 and
 * 23 into platform families and returns neutral results for invalid handles or bad arguments. A
 * send to an IPv4 text on a dual-stack socket goes through SendDual, which tries the IPv4-mapped
 * form and then the NAT64 form. Received sender addresses go the other way through SenderText,
 * which turns mapped and NAT64 senders back into dotted IPv4 text. Host resolution, hex-to-IPv4
 * conversion and byte-order helpers live here too, and no state is kept between calls.
 */
#include "base/net/socket_api.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/net_socket.h"

namespace net = vexo::platform::net;

namespace {

// Prepended to an IPv4 text by SendDual, and searched for by SenderText in formatted IPv6 texts.
constexpr char kMappedPrefix[] = "::ffff:";
constexpr char kNat64Prefix[] = "64:ff9b::";

// Only 2 and 23 map to a platform family. Callers treat false as an unsupported family.
bool ToFamily(int family, net::Family* out) {
  if (family == kVexoFamilyIPv4) {
    *out = net::Family::kIPv4;
    return true;
  }
  if (family == kVexoFamilyIPv6) {
    *out = net::Family::kIPv6;
    return true;
  }
  return false;
}

// Narrows the platform's long result to the int the API returns.
int Clamp(long r) { return static_cast<int>(r); }

// True when the address is inside the NAT64 well-known prefix 64:ff9b::/96.
bool IsNat64(const net::Address& a) {
  static const uint8_t kPrefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  return a.family == net::Family::kIPv6 && std::memcmp(a.ip, kPrefix, 12) == 0;
}

std::string Dotted(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Sender text of a datagram received on an IPv6 socket. Mapped and NAT64
// senders become their IPv4 text. The NAT64 form is decoded from the
// address bytes, so that groups with fewer than four digits (64:ff9b::c000:22b
// for 192.0.2.43) are read right; a text that carries the NAT64 prefix but
// lies outside 64:ff9b::/96 names no IPv4 address and gives an empty text.
std::string SenderText(const net::Address& from) {
  // Byte checks come first. The text searches below only handle forms those checks miss.
  if (from.family == net::Family::kIPv4) return Dotted(from.ip);
  if (net::IsV4Mapped(from)) return Dotted(from.ip + 12);
  if (IsNat64(from)) return Dotted(from.ip + 12);
  std::string text = net::FormatAddress(from);
  size_t pos = text.find(kMappedPrefix);
  if (pos != std::string::npos) return text.substr(pos + sizeof(kMappedPrefix) - 1);
  pos = text.find(kNat64Prefix);
  if (pos != std::string::npos) {
    // vexosocket_hex_to_ipv4 needs exactly nine characters, so any other tail gives an empty text.
    vexo::strutf8 v4 = vexosocket_hex_to_ipv4(text.c_str() + pos + sizeof(kNat64Prefix) - 1);
    return v4.data() != nullptr ? std::string(v4.data(), v4.length()) : std::string();
  }
  return text;
}

void CopyText(const std::string& text, char* out) {
  if (out == nullptr) return;
  // Truncates to 63 characters plus NUL, so `out` needs kVexoAddressTextSize bytes.
  size_t n = std::min(text.size(), static_cast<size_t>(kVexoAddressTextSize - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Two datagrams to an IPv4 peer from a dual-stack socket: mapped, then NAT64.
int SendDual(vexosocket_t s, const void* data, int length, const char* ipv4, uint16_t port) {
  // Keeps the larger of the two results. If the mapped send fails (-1) and the NAT64 send returns
  // 100, the call reports 100.
  long best = -1;
  for (const char* prefix : {kMappedPrefix, kNat64Prefix}) {
    std::string text = std::string(prefix) + ipv4;
    net::Address to;
    long r = -1;
    if (net::ParseAddressAs(net::Family::kIPv6, text.c_str(), port, &to)) {
      r = net::SendTo(s, data, static_cast<size_t>(length), to);
    } else {
      // A text that does not parse counts as a failed send with EINVAL.
      errno = EINVAL;
    }
    if (r > best) best = r;
  }
  return Clamp(best);
}

}  // namespace

vexosocket_t vexosocket_create(bool tcp, int family) {
  net::Family f;
  if (!ToFamily(family, &f)) {
    errno = EAFNOSUPPORT;
    return kVexoInvalidSocket;
  }
  // tcp picks a stream socket, otherwise a datagram socket.
  int s = net::OpenSocket(f, tcp ? net::SocketKind::kStream : net::SocketKind::kDatagram);
  if (s < 0) return kVexoInvalidSocket;
  // Datagram sockets get broadcast, and IPv6 sockets have the only-option cleared so they also
  // reach IPv4 peers.
  if (!tcp) net::SetOption(s, net::Option::kBroadcast, 1);
  if (f == net::Family::kIPv6) net::SetOption(s, net::Option::kV6Only, 0);
  return s;
}

vexosocket_t vexosocket_create_icmp(int family) {
  net::Family f;
  if (!ToFamily(family, &f)) {
    errno = EAFNOSUPPORT;
    return kVexoInvalidSocket;
  }
  int s = kVexoInvalidSocket;
  // Tries a raw socket first unless the platform prefers the datagram kind, and falls back to the
  // datagram kind when the raw open fails.
  if (!net::IcmpPreferDatagram()) s = net::OpenSocket(f, net::SocketKind::kIcmpRaw);
  if (s < 0) s = net::OpenSocket(f, net::SocketKind::kIcmpDatagram);
  if (s < 0) return kVexoInvalidSocket;
  net::SetOption(s, net::Option::kBroadcast, 1);
  if (f == net::Family::kIPv6) net::SetOption(s, net::Option::kV6Only, 0);
  return s;
}

bool vexosocket_close(vexosocket_t s) {
  if (!vexosocket_is_valid(s)) return false;
  return net::CloseSocket(s) == 0;
}

// Rejects the invalid handle and any negative value.
bool vexosocket_is_valid(vexosocket_t s) { return s != kVexoInvalidSocket && s >= 0; }

bool vexosocket_bind(vexosocket_t s, const char* ip, uint16_t port) {
  if (!vexosocket_is_valid(s)) return false;
  net::Address a;
  // A null text binds the IPv4 any-address. Otherwise IPv6 parsing is tried before IPv4.
  if (ip == nullptr) {
    a.family = net::Family::kIPv4;
    a.port = port;
  } else if (!net::ParseAddressAs(net::Family::kIPv6, ip, port, &a) &&
             !net::ParseAddressAs(net::Family::kIPv4, ip, port, &a)) {
    errno = EINVAL;
    return false;
  }
  return net::Bind(s, a) == 0;
}

bool vexosocket_connect(vexosocket_t s, const char* ipv4, uint16_t port) {
  if (!vexosocket_is_valid(s) || ipv4 == nullptr || ipv4[0] == '\0') return false;
  net::Address a;
  if (!net::ParseAddressAs(net::Family::kIPv4, ipv4, port, &a)) {
    errno = EINVAL;
    return false;
  }
  // A connect still in progress counts as success; completion shows later as writable or error in
  // the event set.
  return net::Connect(s, a) != net::ConnectResult::kFailed;
}

int vexosocket_send(vexosocket_t s, const void* data, int length) {
  if (!vexosocket_is_valid(s)) return -1;
  // Null data or a non-positive length returns 0 without touching the socket.
  if (data == nullptr || length <= 0) return 0;
  return Clamp(net::Send(s, data, static_cast<size_t>(length)));
}

int vexosocket_recv(vexosocket_t s, void* buffer, int size) {
  if (!vexosocket_is_valid(s)) return -1;
  if (buffer == nullptr || size <= 0) return 0;
  return Clamp(net::Recv(s, buffer, static_cast<size_t>(size)));
}

int vexosocket_sendto(vexosocket_t s, int family, const void* data, int length, const char* ipv4,
                      uint16_t port) {
  // Bad arguments and port 0 give 0, not -1.
  if (!vexosocket_is_valid(s) || length <= 0 || data == nullptr || ipv4 == nullptr || port == 0) {
    return 0;
  }
  if (family == kVexoFamilyIPv4) {
    net::Address to;
    if (!net::ParseAddressAs(net::Family::kIPv4, ipv4, port, &to)) {
      errno = EINVAL;
      return -1;
    }
    return Clamp(net::SendTo(s, data, static_cast<size_t>(length), to));
  }
  // On a dual-stack socket the IPv4 text goes out twice, through SendDual.
  if (family == kVexoFamilyIPv6) return SendDual(s, data, length, ipv4, port);
  return -1;
}

int vexosocket_sendto6(vexosocket_t s, const void* data, int length, const char* ip, int ip_family,
                       uint16_t port) {
  if (!vexosocket_is_valid(s) || length <= 0 || data == nullptr || ip == nullptr || port == 0) {
    return 0;
  }
  // An IPv4 text takes the same dual path as vexosocket_sendto.
  if (ip_family == kVexoFamilyIPv4) return SendDual(s, data, length, ip, port);
  net::Address to;
  if (!net::ParseAddressAs(net::Family::kIPv6, ip, port, &to)) {
    errno = EINVAL;
    return -1;
  }
  return Clamp(net::SendTo(s, data, static_cast<size_t>(length), to));
}

int vexosocket_sendto_raw(vexosocket_t s, int family, const void* data, int length, const char* ip,
                          uint16_t port) {
  net::Family f;
  if (!vexosocket_is_valid(s) || data == nullptr || length <= 0 || ip == nullptr ||
      !ToFamily(family, &f)) {
    return -1;
  }
  net::Address to;
  // Parses in the socket's own family; the port is passed as given, 0 included.
  if (!net::ParseAddressAs(f, ip, port, &to)) {
    errno = EINVAL;
    return -1;
  }
  return Clamp(net::SendTo(s, data, static_cast<size_t>(length), to));
}

int vexosocket_recvfrom(vexosocket_t s, void* buffer, int size, char* from_ip,
                        uint16_t* from_port) {
  if (!vexosocket_is_valid(s) || buffer == nullptr || size <= 0) return 0;
  net::Address from;
  long r = net::RecvFrom(s, buffer, static_cast<size_t>(size), &from);
  // The outputs are written only when data arrived, so on 0 or -1 they keep their earlier
  // contents.
  if (r > 0) {
    if (from_port != nullptr) *from_port = from.port;
    CopyText(SenderText(from), from_ip);
  }
  return Clamp(r);
}

int vexosocket_recvfrom_icmp(vexosocket_t s, void* buffer, int size, char* from_ip,
                             uint16_t* from_port, int* ttl, int family) {
  if (family != kVexoFamilyIPv4 && family != kVexoFamilyIPv6) return -1;
  if (!vexosocket_is_valid(s) || buffer == nullptr || size <= 0) return 0;
  net::Address from;
  long r = net::RecvFrom(s, buffer, static_cast<size_t>(size), &from);
  // The IPv4 path fills the outputs even for a result of 0, and formats an IPv4 sender directly.
  if (family == kVexoFamilyIPv4) {
    if (r >= 0) {
      if (from_port != nullptr) *from_port = from.port;
      CopyText(from.family == net::Family::kIPv4 ? Dotted(from.ip) : SenderText(from), from_ip);
    }
  } else if (r > 0) {
    if (from_port != nullptr) *from_port = from.port;
    CopyText(SenderText(from), from_ip);
  }
  // Read from the socket option, not from the packet; left unchanged when the option read fails.
  if (ttl != nullptr) {
    int value = 0;
    if (net::GetOption(s, net::Option::kTtl, &value)) *ttl = value;
  }
  return Clamp(r);
}

bool vexosocket_get_local_port(vexosocket_t s, uint16_t* port) {
  net::Address a;
  if (!vexosocket_is_valid(s) || port == nullptr || !net::LocalAddress(s, &a)) return false;
  *port = a.port;
  return true;
}

bool vexosocket_get_peer_port(vexosocket_t s, uint16_t* port) {
  net::Address a;
  if (!vexosocket_is_valid(s) || port == nullptr || !net::PeerAddress(s, &a)) return false;
  *port = a.port;
  return true;
}

int vexosocket_available(vexosocket_t s) {
  if (!vexosocket_is_valid(s)) return 0;
  int n = net::Available(s);
  // A failed query counts as 0 bytes pending.
  return n < 0 ? 0 : n;
}

bool vexosocket_set_nodelay(vexosocket_t s, bool on) {
  // Each option call is false for an invalid handle or when the platform refuses.
  return vexosocket_is_valid(s) && net::SetOption(s, net::Option::kNoDelay, on ? 1 : 0);
}

bool vexosocket_set_recvbuf(vexosocket_t s, int size) {
  return vexosocket_is_valid(s) && net::SetOption(s, net::Option::kRecvBuffer, size);
}

bool vexosocket_set_sendbuf(vexosocket_t s, int size) {
  return vexosocket_is_valid(s) && net::SetOption(s, net::Option::kSendBuffer, size);
}

bool vexosocket_get_recvbuf(vexosocket_t s, int* size) {
  return vexosocket_is_valid(s) && net::GetOption(s, net::Option::kRecvBuffer, size);
}

bool vexosocket_get_sendbuf(vexosocket_t s, int* size) {
  return vexosocket_is_valid(s) && net::GetOption(s, net::Option::kSendBuffer, size);
}

bool vexosocket_set_ttl(vexosocket_t s, int ttl) {
  return vexosocket_is_valid(s) && net::SetOption(s, net::Option::kTtl, ttl);
}

vexo::strutf8 vexosocket_hex_to_ipv4(const char* text) {
  vexo::strutf8 out;
  if (text == nullptr || std::strlen(text) != 9) return out;
  auto nibble = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  auto byte = [&](int pos) { return nibble(text[pos]) * 16 + nibble(text[pos + 1]); };
  out.Format("%d.%d.%d.%d", byte(0), byte(2), byte(5), byte(7));
  return out;
}

unsigned char* vexosocket_parse_ipv4(const char* text) {
  net::Address a;
  if (text == nullptr || !net::ParseAddressAs(net::Family::kIPv4, text, 0, &a)) return nullptr;
  // The caller frees the buffer; null also comes back when the allocation fails.
  auto* out = static_cast<unsigned char*>(std::malloc(4));
  if (out != nullptr) std::memcpy(out, a.ip, 4);
  return out;
}

bool ResolveHost(const char* host, ResolvedAddressList* out, bool* flag, vexo::strutf8* error) {
  // The count is reset and the flag set before any check, so both hold even on failure.
  out->count = 0;
  if (flag != nullptr) *flag = true;
  if (host == nullptr) {
    if (error != nullptr) *error = "domain is empty";
    return false;
  }
  std::vector<net::Address> addresses;
  std::string message;
  if (!net::Resolve(host, &addresses, &message)) {
    // Trailing line breaks are trimmed and the message is capped at 1024 characters before it
    // reaches the caller.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    if (message.size() > 1024) message.resize(1024);
    if (error != nullptr) *error = message.c_str();
    return false;
  }
  std::set<std::string> taken;
  for (const net::Address& a : addresses) {
    if (out->count >= 10) break;
    std::string text = net::FormatAddress(a);
    // Empty texts and duplicates by formatted text are skipped, and the list stops at 10 entries.
    if (text.empty() || !taken.insert(text).second) continue;
    ResolvedAddress& e = out->entries[out->count++];
    e.ip = text.c_str();
    e.family = a.family == net::Family::kIPv6 ? kVexoFamilyIPv6 : kVexoFamilyIPv4;
  }
  return true;
}

uint64_t HostToNet64(uint64_t value) {
  // Swaps only on little-endian hosts. The NetToHost functions reuse these because a byte swap is
  // its own inverse.
  return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}
uint16_t HostToNet16(uint16_t value) {
  return std::endian::native == std::endian::little ? __builtin_bswap16(value) : value;
}
uint32_t HostToNet32(uint32_t value) {
  return std::endian::native == std::endian::little ? __builtin_bswap32(value) : value;
}
uint16_t NetToHost16(uint16_t value) { return HostToNet16(value); }
uint32_t NetToHost32(uint32_t value) { return HostToNet32(value); }

void SocketStartup() {}
