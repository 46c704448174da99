// Procedural socket layer used by the event set and the socket classes.
//
// Conventions every caller relies on:
// - every socket is non-blocking from creation;
// - datagram sockets are IPv6 sockets that also reach IPv4 peers (the IPv6
//   only-option is cleared), and an IPv4 peer of such a socket is sent to
//   twice: through the IPv4-mapped prefix and the NAT64 well-known prefix;
// - received sender addresses come back as plain IPv4 texts where they stand
//   for an IPv4 peer.
// Families are the system's own numbers: 2 for IPv4, 23 for IPv6.
//
// All calls are reentrant and may run on any thread; none throws. With the
// invalid handle every socket call fails with its neutral result.
#ifndef VEXO_BASE_NET_SOCKET_API_H_
#define VEXO_BASE_NET_SOCKET_API_H_

#include <cstdint>

#include "base/strings/strutf8.h"

using vexosocket_t = int;
constexpr vexosocket_t kVexoInvalidSocket = -1;

constexpr int kVexoFamilyIPv4 = 2;
constexpr int kVexoFamilyIPv6 = 23;

// Room the callers give for a sender text out (longest IPv6 text plus NUL
// fits in 46 bytes; the socket classes use 128).
constexpr int kVexoAddressTextSize = 64;

// Stream (TCP) socket when `tcp`, else datagram; of `family` (2 or 23).
// Non-blocking, broadcast on for datagram sockets, IPv6 only-option cleared.
// kVexoInvalidSocket on failure.
vexosocket_t vexosocket_create(bool tcp, int family);
// ICMP (family 2) or ICMPv6 (family 23) echo socket: raw when the process may
// open raw sockets, else the unprivileged ping kind where the host allows it.
vexosocket_t vexosocket_create_icmp(int family);
bool vexosocket_close(vexosocket_t s);
bool vexosocket_is_valid(vexosocket_t s);
// Binds to the address text (IPv6 when it parses as IPv6, else IPv4; null is
// the IPv4 any-address) and port.
bool vexosocket_bind(vexosocket_t s, const char* ip, uint16_t port);
// Starts a non-blocking connect to an IPv4 address; true when it completed
// at once or is in progress.
bool vexosocket_connect(vexosocket_t s, const char* ipv4, uint16_t port);
// One send / receive; 0 for null data or length 0, -1 on failure (errno).
int vexosocket_send(vexosocket_t s, const void* data, int length);
int vexosocket_recv(vexosocket_t s, void* buffer, int size);
// To an IPv4 text: one datagram on a family-2 socket, two (mapped and NAT64)
// on a family-23 socket, returning the larger result. 0 for bad arguments or
// port 0; -1 for another family.
int vexosocket_sendto(vexosocket_t s, int family, const void* data, int length, const char* ipv4,
                      uint16_t port);
// To a text of the given family: a family-2 text as vexosocket_sendto on a
// dual-stack socket, otherwise one datagram to the IPv6 text.
int vexosocket_sendto6(vexosocket_t s, const void* data, int length, const char* ip, int ip_family,
                       uint16_t port);
// One datagram to the text in the socket's family; -1 for bad arguments, an
// unparsable text or another family.
int vexosocket_sendto_raw(vexosocket_t s, int family, const void* data, int length, const char* ip,
                          uint16_t port);
// One datagram on an IPv6 (dual-stack) socket. `from_ip` (may be null, else
// at least kVexoAddressTextSize bytes) receives the sender's text: IPv4 for a
// mapped or NAT64 sender. A sender inside the NAT64 prefix that names no
// IPv4 address clears the text.
int vexosocket_recvfrom(vexosocket_t s, void* buffer, int size, char* from_ip, uint16_t* from_port);
// One ICMP packet; the TTL out is the socket's own IPv4 time-to-live option.
// -1 for a family other than 2 and 23.
int vexosocket_recvfrom_icmp(vexosocket_t s, void* buffer, int size, char* from_ip,
                             uint16_t* from_port, int* ttl, int family);
bool vexosocket_get_local_port(vexosocket_t s, uint16_t* port);
bool vexosocket_get_peer_port(vexosocket_t s, uint16_t* port);
int vexosocket_available(vexosocket_t s);
bool vexosocket_set_nodelay(vexosocket_t s, bool on);
bool vexosocket_set_recvbuf(vexosocket_t s, int size);
bool vexosocket_set_sendbuf(vexosocket_t s, int size);
bool vexosocket_get_recvbuf(vexosocket_t s, int* size);
bool vexosocket_get_sendbuf(vexosocket_t s, int* size);
bool vexosocket_set_ttl(vexosocket_t s, int ttl);

// "hhhh:hhhh" (9 characters, any case) to a dotted IPv4 text; any other
// length gives an empty text. Non-hex characters count as 0.
vexo::strutf8 vexosocket_hex_to_ipv4(const char* text);
// A newly allocated 4-byte IPv4 address in network order (release with
// free()), or null when the text is null or not IPv4.
unsigned char* vexosocket_parse_ipv4(const char* text);

struct ResolvedAddress {
  vexo::strutf8 ip;
  uint32_t family = 0;  // 2 or 23
};
struct ResolvedAddressList {
  uint32_t count = 0;
  ResolvedAddress entries[10];
};

// Resolves with the system resolver: at most 10 distinct addresses in the
// resolver's order. `flag` (may be null) is set to true on every call.
// False with the error text for a null host ("domain is empty") or a
// resolver failure; true, possibly with count 0, otherwise. Blocks.
bool ResolveHost(const char* host, ResolvedAddressList* out, bool* flag, vexo::strutf8* error);

uint64_t HostToNet64(uint64_t value);
uint16_t HostToNet16(uint16_t value);
uint32_t HostToNet32(uint32_t value);
uint16_t NetToHost16(uint16_t value);
uint32_t NetToHost32(uint32_t value);

// Readies the socket layer; nothing to do on this platform.
void SocketStartup();

#endif  // VEXO_BASE_NET_SOCKET_API_H_
