// A network namespace made for one test: `ip netns add` with a name unique to
// the process, loopback up, deleted again when the object goes (namespaces
// left by crashed test processes are removed by the next one). Several of
// them can be joined by veth pairs (Link). Needs root.
#ifndef VEXO_TESTS_BASE_TEST_NETNS_H_
#define VEXO_TESTS_BASE_TEST_NETNS_H_

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/net_namespace.h"

namespace vexo::test {

class TestNetns {
 public:
  TestNetns() {
    RemoveStale();
    static std::atomic<int> counter{0};
    name_ = "vexo_e_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    ok_ = Run("ip netns add " + name_) && Exec("ip link set lo up");
  }
  ~TestNetns() { Run("ip netns del " + name_ + " 2>/dev/null"); }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a shell command inside the namespace; true when it exits with 0.
  bool Exec(const std::string& command) const {
    return Run("ip netns exec " + name_ + " sh -c '" + command + "' >/dev/null 2>&1");
  }

  // Joins two namespaces by a veth pair: `if_a` in `a`, `if_b` in `b`, both
  // up. Several namespaces linked this way make a small network.
  static bool Link(const TestNetns& a, const std::string& if_a, const TestNetns& b,
                   const std::string& if_b) {
    return Run("ip link add " + if_a + " netns " + a.name() + " type veth peer name " + if_b +
               " netns " + b.name()) &&
           a.Exec("ip link set " + if_a + " up") && b.Exec("ip link set " + if_b + " up");
  }

  // Runs fn on a new thread that lives in the namespace (with every thread
  // it starts and every socket it opens), and waits for it.
  template <typename Fn>
  bool RunInside(Fn fn) const {
    bool entered = false;
    std::thread t([&] {
      entered = platform::net::EnterNetNamespace(name_);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

  // Namespaces named after a process that no longer exists.
  static void RemoveStale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("vexo_e_", 0) != 0) continue;
      pid_t pid = std::atoi(n.c_str() + 7);
      if (pid > 0 && kill(pid, 0) != 0) Run("ip netns del " + n + " 2>/dev/null");
    }
  }

  std::string name_;
  bool ok_ = false;
};

}  // namespace vexo::test

#endif  // VEXO_TESTS_BASE_TEST_NETNS_H_
