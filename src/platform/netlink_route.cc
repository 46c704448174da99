/*
 * Asks the kernel's rtnetlink socket about links and addresses, and listens for its change
 * messages. QueryConnected opens a socket with no multicast groups and dumps links, then
 * addresses. Each received datagram goes through WalkDumpAnswer into a ConnectivityScan, which
 * records link states first so the address pass can look them up by index. RouteWatcher instead
 * binds to the link, address and route groups and runs a thread that polls that socket together
 * with an eventfd, which Stop writes to end the loop. Both paths split datagrams with
 * ForEachMessage, which copies each header out before reading it.
 */
#include "platform/netlink_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace vexo::platform::netlink {
namespace {

// nl_pid stays 0 so the kernel assigns the port id, and groups 0 receives only answers to this
// socket's own requests. On a bind failure the descriptor is closed, but bind's errno is restored
// for the caller.
int OpenRoute(unsigned groups, bool nonblock) {
  int fd =
      socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Sends one dump request; false on a socket failure.
bool SendDump(int fd, uint16_t type, uint32_t seq) {
  // rtgenmsg with AF_UNSPEC asks for entries of every family; nlmsg_len covers the aligned header
  // plus that small body.
  struct {
    nlmsghdr hdr;
    rtgenmsg gen;
  } req;
  std::memset(&req, 0, sizeof(req));
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = seq;
  req.gen.rtgen_family = AF_UNSPEC;
  return send(fd, &req, req.hdr.nlmsg_len, 0) >= 0;
}

// Sends one dump request and hands every answer datagram to `each` until it
// reports the dump's end. False on a socket failure or an error answer.
template <typename Fn>
bool Dump(int fd, uint16_t type, uint32_t seq, Fn each) {
  if (!SendDump(fd, type, seq)) return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    // With the one-second SO_RCVTIMEO set by QueryConnected, a kernel that stays silent ends this
    // loop with EAGAIN, and the dump fails.
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-length read counts as a failure, not as an empty datagram.
    if (n == 0) return false;
    switch (each(buf, static_cast<size_t>(n))) {
      case ConnectivityScan::Step::kMore:
        break;
      case ConnectivityScan::Step::kDone:
        return true;
      case ConnectivityScan::Step::kFailed:
        // EIO stands in for the reason, because the error answer's own code is not read.
        errno = EIO;
        return false;
    }
  }
}

// Calls `each(header, message)` for the messages of one datagram in order,
// while it returns true. A message shorter than its header or running past
// the datagram ends the walk. Headers are copied out, so the datagram needs
// no alignment.
template <typename Fn>
void ForEachMessage(const void* datagram, size_t size, Fn each) {
  const char* p = static_cast<const char*>(datagram);
  size_t left = size;
  while (left >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, p, sizeof(h));
    // A length below the header would never advance the walk, and one above `left` would read
    // outside the datagram.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) return;
    if (!each(h, p)) return;
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // An aligned step that reaches the end means this was the last message; stopping here also
    // keeps `left` from wrapping below zero.
    if (step >= left) return;
    p += step;
    left -= step;
  }
}

// One datagram of a dump answer: `each(type, message, length)` gets the
// messages of sequence `seq` up to the end or error marker.
template <typename Fn>
ConnectivityScan::Step WalkDumpAnswer(const void* datagram, size_t size, uint32_t seq, Fn each) {
  auto step = ConnectivityScan::Step::kMore;
  ForEachMessage(datagram, size, [&](const nlmsghdr& h, const char* message) {
    // Messages of another sequence are skipped but do not stop the walk.
    if (h.nlmsg_seq != seq) return true;
    // The end or error marker stops the walk, so any later messages in the same datagram are
    // ignored.
    if (h.nlmsg_type == NLMSG_DONE) {
      step = ConnectivityScan::Step::kDone;
      return false;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      step = ConnectivityScan::Step::kFailed;
      return false;
    }
    each(h.nlmsg_type, message, static_cast<size_t>(h.nlmsg_len));
    return true;
  });
  return step;
}

bool UsableAddress(const ifaddrmsg& ifa, const uint8_t* addr, uint32_t flags) {
  // The tentative and failed-duplicate-detection flags reject either family; `flags` may come from
  // IFA_FLAGS rather than the 8-bit ifa_flags.
  if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
  if (ifa.ifa_family == AF_INET) {
    // 127.x.x.x and 169.254.x.x are refused whatever their scope.
    if (addr[0] == 127) return false;
    if (addr[0] == 169 && addr[1] == 254) return false;
    return ifa.ifa_scope != RT_SCOPE_HOST && ifa.ifa_scope != RT_SCOPE_NOWHERE;
  }
  // IPv6 counts only with universe scope, so link-scope addresses are refused.
  if (ifa.ifa_family == AF_INET6) return ifa.ifa_scope == RT_SCOPE_UNIVERSE;
  return false;
}

}  // namespace

ConnectivityScan::Step ConnectivityScan::OnLinkAnswer(const void* datagram, size_t size,
                                                      uint32_t seq) {
  return WalkDumpAnswer(datagram, size, seq, [this](uint16_t type, const char* m, size_t length) {
    // Other message types in the link dump are ignored.
    if (type == RTM_NEWLINK) OnLink(m, length);
  });
}

ConnectivityScan::Step ConnectivityScan::OnAddressAnswer(const void* datagram, size_t size,
                                                         uint32_t seq) {
  return WalkDumpAnswer(datagram, size, seq, [this](uint16_t type, const char* m, size_t length) {
    if (type == RTM_NEWADDR) OnAddress(m, length);
  });
}

void ConnectivityScan::OnLink(const char* message, size_t length) {
  // A message too short for ifinfomsg is skipped; the body is copied out rather than read in
  // place.
  if (length < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  ifinfomsg ifi;
  std::memcpy(&ifi, message + NLMSG_HDRLEN, sizeof(ifi));
  LinkState s;
  // A link counts as up only with both IFF_UP and IFF_RUNNING; one that has IFF_UP alone stays
  // down.
  s.up = (ifi.ifi_flags & IFF_UP) && (ifi.ifi_flags & IFF_RUNNING);
  s.loopback = (ifi.ifi_flags & IFF_LOOPBACK) != 0;
  // A later message for the same index replaces the earlier state.
  links_[ifi.ifi_index] = s;
}

void ConnectivityScan::OnAddress(const char* message, size_t length) {
  // Once connected_ is set, the remaining addresses are not parsed.
  if (connected_ || length < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  ifaddrmsg ifa;
  std::memcpy(&ifa, message + NLMSG_HDRLEN, sizeof(ifa));
  auto it = links_.find(static_cast<int>(ifa.ifa_index));
  // The link dump must already have been fed; an address on an unknown index is ignored.
  if (it == links_.end() || !it->second.up || it->second.loopback) return;
  size_t address_size = ifa.ifa_family == AF_INET ? 4 : ifa.ifa_family == AF_INET6 ? 16 : 0;
  if (address_size == 0) return;

  uint32_t flags = ifa.ifa_flags;
  uint8_t addr[16];
  bool have_addr = false;
  // Attributes follow the aligned fixed header, each aligned in turn.
  size_t pos = NLMSG_SPACE(sizeof(ifaddrmsg));
  while (pos + sizeof(rtattr) <= length) {
    rtattr rta;
    std::memcpy(&rta, message + pos, sizeof(rta));
    // An attribute whose length is below its header or past the message ends attribute parsing,
    // and the address may then stay unset.
    if (rta.rta_len < sizeof(rtattr) || rta.rta_len > length - pos) break;
    const char* payload = message + pos + RTA_LENGTH(0);
    size_t payload_size = rta.rta_len - RTA_LENGTH(0);
    // IFA_FLAGS, when it carries at least four bytes, replaces ifa_flags.
    if (rta.rta_type == IFA_FLAGS && payload_size >= sizeof(uint32_t)) {
      std::memcpy(&flags, payload, sizeof(uint32_t));
    } else if ((rta.rta_type == IFA_LOCAL || (rta.rta_type == IFA_ADDRESS && !have_addr)) &&
               payload_size >= address_size) {
      std::memcpy(addr, payload, address_size);  // the local address wins
      have_addr = true;
    }
    // RTA_ALIGN rounds up to four bytes: an IPv4 address attribute of rta_len 8 steps 8, and one
    // of rta_len 5 would also step 8.
    pos += RTA_ALIGN(rta.rta_len);
  }
  if (have_addr && UsableAddress(ifa, addr, flags)) connected_ = true;
}

bool QueryConnected(bool* connected) {
  int fd = OpenRoute(0, false);
  if (fd < 0) return false;
  // The one-second receive time-out bounds each recv, so a dump that gets no answer fails with
  // EAGAIN instead of blocking.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  ConnectivityScan scan;
  // The link dump must finish before the address dump, since OnAddress looks links up by index;
  // sequence numbers 1 and 2 keep the two dumps' answers apart.
  bool ok = Dump(fd, RTM_GETLINK, 1, [&scan](const char* datagram, size_t size) {
    return scan.OnLinkAnswer(datagram, size, 1);
  });
  if (ok) {
    ok = Dump(fd, RTM_GETADDR, 2, [&scan](const char* datagram, size_t size) {
      return scan.OnAddressAnswer(datagram, size, 2);
    });
  }
  // errno is saved before close, so a failed dump reports its own reason.
  int e = errno;
  close(fd);
  if (!ok) {
    errno = e;
    return false;
  }
  *connected = scan.connected();
  return true;
}

RouteWatcher::RouteWatcher(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

RouteWatcher::~RouteWatcher() { Stop(); }

bool RouteWatcher::Start() {
  // A second Start while running keeps the existing socket and thread.
  if (running()) return true;
  sock_ = OpenRoute(
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
      true);
  if (sock_ < 0) return false;
  // The eventfd is the only way Stop can wake Run out of its unbounded poll.
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    int e = errno;
    close(sock_);
    sock_ = -1;
    errno = e;
    return false;
  }
  // The thread starts only after both descriptors exist, so Run never polls -1.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RouteWatcher::Stop() {
  if (thread_.joinable()) {
    // Writing 1 makes the eventfd readable; Run sees it on its next poll and returns, and join
    // waits for that.
    uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof(one));
    (void)r;
    thread_.join();
  }
  // Descriptors are closed only after the join, so Run never polls a closed descriptor.
  if (sock_ >= 0) close(sock_);
  if (wake_ >= 0) close(wake_);
  sock_ = wake_ = -1;
}

void RouteWatcher::Run() {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    // The wake descriptor is listed first and checked before any read, so a stop request wins over
    // pending messages.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {sock_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never drained, because its readiness only ever means stop.
    if (fds[0].revents != 0) return;
    bool changed = false;
    // The socket is non-blocking, so this loop reads until recv fails, and on_change_ runs once
    // per batch rather than once per message.
    for (;;) {
      ssize_t n = recv(sock_, buf, sizeof(buf), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // messages were lost: state must be read anew
          changed = true;
          continue;
        }
        break;  // EAGAIN: batch drained
      }
      // Only message types are looked at; any of the six listed marks the batch as changed.
      ForEachMessage(buf, static_cast<size_t>(n), [&changed](const nlmsghdr& h, const char*) {
        switch (h.nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
          case RTM_NEWADDR:
          case RTM_DELADDR:
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
            changed = true;
            break;
          default:
            break;
        }
        return true;
      });
    }
    // Runs on the watcher thread; messages that arrive meanwhile are read on the next pass.
    if (changed && on_change_) on_change_();
  }
}

}  // namespace vexo::platform::netlink
