// The network monitor's rtnetlink answer parser, fed from buffers: link dump
// datagrams, then address dump datagrams, each in a heap block of exactly its
// size so that any read past a datagram is caught.
//
// Input: records of [phase byte: bit 0 set for the address dump][u16 size]
// [datagram bytes].
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/netlink_route.h"
#include "support/netlink_messages.h"

namespace {

using vexo::platform::netlink::ConnectivityScan;
// The dump requests carry these sequence numbers, and the scan is passed the same ones, so kernel
// answers recorded as seeds match.
constexpr uint32_t kLinkSeq = 1;
constexpr uint32_t kAddrSeq = 2;

// The answers of the running kernel to the two dumps, datagram by datagram.
std::vector<std::string> KernelAnswers(uint16_t type, uint32_t seq) {
  std::vector<std::string> out;
  // If the route socket cannot be opened, the result is empty and the first seed holds no records.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr hdr;
    rtgenmsg gen;
  } req{};
  // The zeroed rtgenmsg leaves the family as AF_UNSPEC, so the dump covers every address family.
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = seq;
  // A one-second receive timeout makes recv fail rather than block forever if the dump never ends.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (send(fd, &req, req.hdr.nlmsg_len, 0) >= 0) {
    char buf[16384];
    bool done = false;
    // At most 64 datagrams are kept.
    while (!done && out.size() < 64) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
      // Walks the messages inside one datagram to spot NLMSG_DONE or NLMSG_ERROR. A length shorter
      // than a header ends the walk; with nlmsg_len 0, NLMSG_ALIGN(0) is 0 and pos would never
      // advance.
      for (size_t pos = 0; pos + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
        nlmsghdr h;
        std::memcpy(&h, buf + pos, sizeof(h));
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) done = true;
        if (h.nlmsg_len < sizeof(h)) break;
        pos += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  ConnectivityScan scan;
  bool was_connected = false;
  while (!in.empty()) {
    bool address = in.Bool();
    std::string bytes = in.Bytes(in.U16());
    // A copy of exactly the datagram's size on the heap, so any read past its end is caught.
    std::vector<char> block(bytes.begin(), bytes.end());
    auto step = address ? scan.OnAddressAnswer(block.data(), block.size(), kAddrSeq)
                        : scan.OnLinkAnswer(block.data(), block.size(), kLinkSeq);
    (void)step;
    // Once connected is set, no later answer may clear it.
    FUZZ_CHECK(!was_connected || scan.connected(), "connected stays set");
    was_connected = scan.connected();
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Matches what the fuzz target reads: a phase byte, a little-endian u16 size, then the datagram.
  auto add_record = [](Writer& w, bool address, const std::string& datagram) {
    w.Byte(address ? 1 : 0).U16(static_cast<uint16_t>(datagram.size())).Bytes(datagram);
  };
  {
    Writer w;
    for (const std::string& d : KernelAnswers(RTM_GETLINK, kLinkSeq)) add_record(w, false, d);
    for (const std::string& d : KernelAnswers(RTM_GETADDR, kAddrSeq)) add_record(w, true, d);
    seeds.Add(w);
  }
  using netlink_test::Datagram;
  // Hand-built answers: a loopback link and one other up link, then host-scope, link-scope,
  // tentative and global addresses.
  const unsigned up = IFF_UP | IFF_RUNNING;
  Writer w;
  add_record(
      w, false,
      Datagram().Link(kLinkSeq, 1, up | IFF_LOOPBACK).Link(kLinkSeq, 2, up).Done(kLinkSeq).bytes());
  add_record(
      w, true,
      Datagram()
          .Address(kAddrSeq, 1, RT_SCOPE_HOST, {127, 0, 0, 1})
          .Address(kAddrSeq, 2, RT_SCOPE_LINK, std::vector<uint8_t>(16, 0xfe))
          .Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, std::vector<uint8_t>(16, 0x20), IFA_F_TENTATIVE)
          .Address(kAddrSeq, 2, RT_SCOPE_UNIVERSE, {192, 0, 2, 7})
          .Done(kAddrSeq)
          .bytes());
  seeds.Add(w);
}
