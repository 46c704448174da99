// dnsmasq (package dnsmasq-base) as the system resolver's server, inside a
// network namespace made for one test:
// - the namespace gets a veth pair carrying 10.77.0.1/24 and
//   2001:db8:77::1/64, so that the resolver's address-configured check
//   (which ignores loopback) sees both families;
// - dnsmasq serves only the given host records on 10.77.0.1:53, started with
//   `ip netns exec`, waited for until it answers, and killed and reaped at
//   the end;
// - RunInside runs a function on a thread in the namespace with a private
//   mount namespace whose /etc/resolv.conf names dnsmasq (threads it starts
//   inherit both).
// Needs root.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/test_netns.h"
#include "platform/net_namespace.h"

extern char** environ;

namespace dnsmasq_test {

inline constexpr const char kServerIPv4[] = "10.77.0.1";
inline constexpr const char kLocalIPv6[] = "2001:db8:77::1";

class DnsmasqFixture {
 public:
  static constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

  static bool Installed() { return access(kDnsmasq, X_OK) == 0; }

  // `records` are --host-record values ("name,address"); one name may have
  // several records.
  explicit DnsmasqFixture(const std::vector<std::string>& records) {
    if (!ns_.ok()) return;
    if (!ns_.Exec(std::string("ip link add vx0 type veth peer name vx1 && ip link set vx0 up && "
                              "ip link set vx1 up && ip addr add ") +
                  kServerIPv4 + "/24 dev vx0 && ip -6 addr add " + kLocalIPv6 +
                  "/64 dev vx0 nodad")) {
      return;
    }
    char path[] = "/tmp/vexo-resolv.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    resolv_conf_ = path;
    const std::string text = std::string("nameserver ") + kServerIPv4 + "\n";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) return;

    std::vector<std::string> args = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     ns_.name(),
                                     kDnsmasq,
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     std::string("--listen-address=") + kServerIPv4,
                                     "--pid-file=",
                                     "--user=root",
                                     "--log-facility=/dev/null"};
    for (const std::string& r : records) args.push_back("--host-record=" + r);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ok_ = pid_ > 0 && WaitUntilAnswering();
  }

  ~DnsmasqFixture() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!resolv_conf_.empty()) std::remove(resolv_conf_.c_str());
  }
  DnsmasqFixture(const DnsmasqFixture&) = delete;
  DnsmasqFixture& operator=(const DnsmasqFixture&) = delete;

  bool ok() const { return ok_; }
  const vexo::test::TestNetns& netns() const { return ns_; }

  // Runs fn on a new thread in the namespace whose /etc/resolv.conf names
  // dnsmasq, and waits for it. False when the thread could not get there.
  template <typename Fn>
  bool RunInside(Fn fn) const {
    bool entered = false;
    std::thread t([&] {
      entered = vexo::platform::net::EnterNetNamespace(ns_.name()) && unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount(resolv_conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  // One A question for "ready.invalid" from inside the namespace, repeated
  // until any answer comes (at most 10 s).
  bool WaitUntilAnswering() {
    bool answered = false;
    ns_.RunInside([&] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(53);
      inet_pton(AF_INET, kServerIPv4, &to.sin_addr);
      const char query[] =
          "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
          "\x05ready\x07invalid\x00\x00\x01\x00\x01";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        sendto(fd, query, sizeof(query) - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        char answer[512];
        answered = recv(fd, answer, sizeof(answer), 0) > 0;
      }
      close(fd);
    });
    return answered;
  }

  vexo::test::TestNetns ns_;
  std::string resolv_conf_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace dnsmasq_test
