// Builds rtnetlink dump answers byte by byte, as the kernel lays them out,
// for the tests and the fuzz target of the connectivity scan.
#ifndef VEXO_TESTS_SUPPORT_NETLINK_MESSAGES_H_
#define VEXO_TESTS_SUPPORT_NETLINK_MESSAGES_H_

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace netlink_test {

// One datagram: messages appended in order, each padded to the alignment.
class Datagram {
 public:
  // RTM_NEWLINK for interface `index` with the IFF_* `flags`.
  Datagram& Link(uint32_t seq, int index, unsigned flags) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    return Message(RTM_NEWLINK, seq, Bytes(&ifi, sizeof(ifi)));
  }
  // RTM_NEWADDR of interface `index`: IFA_ADDRESS (and IFA_LOCAL for IPv4)
  // with `address` (4 or 16 bytes), and IFA_FLAGS when `flags` is not 0.
  Datagram& Address(uint32_t seq, int index, uint8_t scope, const std::vector<uint8_t>& address,
                    uint32_t flags = 0) {
    ifaddrmsg ifa{};
    ifa.ifa_family = address.size() == 4 ? AF_INET : AF_INET6;
    ifa.ifa_prefixlen = address.size() == 4 ? 24 : 64;
    ifa.ifa_scope = scope;
    ifa.ifa_index = static_cast<uint32_t>(index);
    std::string body = Bytes(&ifa, sizeof(ifa));
    body.resize(NLMSG_ALIGN(body.size()), '\0');
    std::string addr(address.begin(), address.end());
    body += Attribute(IFA_ADDRESS, addr);
    if (address.size() == 4) body += Attribute(IFA_LOCAL, addr);
    if (flags != 0) body += Attribute(IFA_FLAGS, Bytes(&flags, sizeof(flags)));
    return Message(RTM_NEWADDR, seq, body);
  }
  Datagram& Done(uint32_t seq) { return Message(NLMSG_DONE, seq, std::string(4, '\0')); }
  Datagram& Error(uint32_t seq) { return Message(NLMSG_ERROR, seq, std::string(20, '\0')); }
  // A message of `type` whose header claims `length` bytes, followed by the
  // bytes given (which may be fewer or more than the length says).
  Datagram& Header(uint16_t type, uint32_t seq, uint32_t length, const std::string& after = "") {
    nlmsghdr h{};
    h.nlmsg_len = length;
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    h.nlmsg_seq = seq;
    bytes_ += Bytes(&h, sizeof(h)) + after;
    return *this;
  }
  Datagram& Raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

  static std::string Bytes(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
  }

 private:
  static std::string Attribute(uint16_t type, const std::string& payload) {
    rtattr rta{};
    rta.rta_len = static_cast<uint16_t>(RTA_LENGTH(payload.size()));
    rta.rta_type = type;
    std::string out = Bytes(&rta, sizeof(rta)) + payload;
    out.resize(RTA_ALIGN(out.size()), '\0');
    return out;
  }

  Datagram& Message(uint16_t type, uint32_t seq, const std::string& body) {
    size_t start = bytes_.size();
    Header(type, seq, static_cast<uint32_t>(NLMSG_HDRLEN + body.size()), body);
    bytes_.resize(start + NLMSG_ALIGN(bytes_.size() - start), '\0');
    return *this;
  }

  std::string bytes_;
};

}  // namespace netlink_test

#endif  // VEXO_TESTS_SUPPORT_NETLINK_MESSAGES_H_
