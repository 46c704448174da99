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

// Sends one dump request and hands every answer message to `each` until
// NLMSG_DONE. False on a socket failure or a netlink error answer.
template <typename Fn>
bool Dump(int fd, uint16_t type, uint32_t seq, Fn each) {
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
  if (send(fd, &req, req.hdr.nlmsg_len, 0) < 0) return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        errno = EIO;
        return false;
      }
      each(h);
    }
  }
}

struct LinkState {
  bool up = false;
  bool loopback = false;
};

bool UsableAddress(const ifaddrmsg* ifa, const uint8_t* addr, uint32_t flags) {
  if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
  if (ifa->ifa_family == AF_INET) {
    if (addr[0] == 127) return false;
    if (addr[0] == 169 && addr[1] == 254) return false;
    return ifa->ifa_scope != RT_SCOPE_HOST && ifa->ifa_scope != RT_SCOPE_NOWHERE;
  }
  if (ifa->ifa_family == AF_INET6) return ifa->ifa_scope == RT_SCOPE_UNIVERSE;
  return false;
}

}  // namespace

bool QueryConnected(bool* connected) {
  int fd = OpenRoute(0, false);
  if (fd < 0) return false;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  std::map<int, LinkState> links;
  bool ok = Dump(fd, RTM_GETLINK, 1, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    LinkState s;
    s.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    s.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    links[ifi->ifi_index] = s;
  });
  bool found = false;
  if (ok) {
    ok = Dump(fd, RTM_GETADDR, 2, [&](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWADDR || found) return;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      auto it = links.find(static_cast<int>(ifa->ifa_index));
      if (it == links.end() || !it->second.up || it->second.loopback) return;
      uint32_t flags = ifa->ifa_flags;
      const uint8_t* addr = nullptr;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(uint32_t)) {
          std::memcpy(&flags, RTA_DATA(rta), sizeof(uint32_t));
        } else if (rta->rta_type == IFA_LOCAL ||
                   (rta->rta_type == IFA_ADDRESS && addr == nullptr)) {
          addr = static_cast<const uint8_t*>(RTA_DATA(rta));
        }
      }
      if (addr != nullptr && UsableAddress(ifa, addr, flags)) found = true;
    });
  }
  int e = errno;
  close(fd);
  if (!ok) {
    errno = e;
    return false;
  }
  *connected = found;
  return true;
}

RouteWatcher::RouteWatcher(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

RouteWatcher::~RouteWatcher() { Stop(); }

bool RouteWatcher::Start() {
  if (running()) return true;
  sock_ = OpenRoute(
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
      true);
  if (sock_ < 0) return false;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    int e = errno;
    close(sock_);
    sock_ = -1;
    errno = e;
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RouteWatcher::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof(one));
    (void)r;
    thread_.join();
  }
  if (sock_ >= 0) close(sock_);
  if (wake_ >= 0) close(wake_);
  sock_ = wake_ = -1;
}

void RouteWatcher::Run() {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {sock_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    bool changed = false;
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
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        switch (h->nlmsg_type) {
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
      }
    }
    if (changed && on_change_) on_change_();
  }
}

}  // namespace vexo::platform::netlink
