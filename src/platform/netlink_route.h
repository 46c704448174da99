// Network state from rtnetlink: a one-shot "is this machine connected" query
// and a watcher of link, address and route changes.
//
// Both work in the network namespace of the thread that calls them (the
// watcher's own thread inherits the namespace of the thread that starts it).
#ifndef VEXO_PLATFORM_NETLINK_ROUTE_H_
#define VEXO_PLATFORM_NETLINK_ROUTE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

namespace vexo::platform::netlink {

// Dumps links and addresses. Connected means some interface that is not a
// loopback is up and running and holds a usable address: IPv4 outside
// 127/8 and 169.254/16, or IPv6 of global scope that is neither tentative
// nor failed duplicate detection. Returns false (errno set) when rtnetlink
// cannot be asked; `connected` is then untouched. Any thread; blocks for
// the dump only (at most about a second).
bool QueryConnected(bool* connected);

// The rule of QueryConnected over the answers to its two dumps, fed one
// received datagram at a time: first the link dump's, then the address
// dump's. Only messages carrying the dump's sequence number count. Every
// length is checked: a message shorter than its fixed header, or an
// attribute too short for what is read from it, is skipped; a message that
// runs past the datagram ends it. One thread at a time.
class ConnectivityScan {
 public:
  enum class Step {
    kMore,    // the dump goes on in later datagrams
    kDone,    // the dump's end was in this datagram
    kFailed,  // the kernel answered the dump with an error
  };
  Step OnLinkAnswer(const void* datagram, size_t size, uint32_t seq);
  Step OnAddressAnswer(const void* datagram, size_t size, uint32_t seq);
  // True once an address answer named a usable address of a link that is up,
  // running and not a loopback.
  bool connected() const { return connected_; }

 private:
  struct LinkState {
    bool up = false;
    bool loopback = false;
  };
  void OnLink(const char* message, size_t length);
  void OnAddress(const char* message, size_t length);

  std::map<int, LinkState> links_;
  bool connected_ = false;
};

// Calls `on_change` on its own thread after each batch of link, address or
// route messages (and after a lost-message overrun). Start and Stop are for
// one owner thread; on_change never runs after Stop returns and must not
// call Stop itself.
class RouteWatcher {
 public:
  explicit RouteWatcher(std::function<void()> on_change);
  ~RouteWatcher();
  RouteWatcher(const RouteWatcher&) = delete;
  RouteWatcher& operator=(const RouteWatcher&) = delete;

  // Opens and subscribes the socket and starts the thread. False (errno set)
  // when the socket cannot be opened or bound; true when already started.
  bool Start();
  // Wakes and joins the thread; closes the socket. Harmless when stopped.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Run();

  std::function<void()> on_change_;
  int sock_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace vexo::platform::netlink

#endif  // VEXO_PLATFORM_NETLINK_ROUTE_H_
