// The ICMP traceroute inside network namespaces made for the test: loopback,
// and a chain client - r1 - r2 - target joined by veth pairs, compared with
// Debian's traceroute. Probe time-outs run on the manual clock.
#include "kernel/modules/net-detect/qc_trace_route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/netns_chain.h"
#include "base/test_netns.h"
#include "kernel/modules/net-detect/net_detect_test_util.h"
#include "support/runtime_test_util.h"

// Handed to posix_spawn, so the spawned program runs with this process's environment.
extern char** environ;

namespace {

using vexo::test::RunOnTask;
using vexo::test::Chain;
using vexo::test::TestNetns;
using vexo::test::WaitUntil;

// One OnHop report; a probe that got no answer shows up in these tests as rtt -1 and address "*".
struct Hop {
  uint32_t ttl;
  int32_t rtt;
  std::string address;
};

// Callbacks arrive on the IO task while the test thread reads, so every access goes through the
// mutex and readers get copies. code_ starts at -1 so that a trace which never finished is not
// read as code 0, the success code.
class Receiver : public IQCTraceRouteCallback {
 public:
  void OnHop(uint32_t id, uint32_t ttl, int32_t rtt, const std::string& address) override {
    std::lock_guard<std::mutex> g(mutex_);
    ids_.push_back(id);
    hops_.push_back({ttl, rtt, address});
  }
  void OnFinish(uint32_t id, int32_t code, const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    ids_.push_back(id);
    ++finished_;
    code_ = code;
    text_ = text;
  }
  std::vector<Hop> hops() {
    std::lock_guard<std::mutex> g(mutex_);
    return hops_;
  }
  // Takes no lock itself: hops() locks and returns a copy, and the hop order is kept.
  std::vector<std::string> addresses() {
    std::vector<std::string> out;
    for (const Hop& h : hops()) out.push_back(h.address);
    return out;
  }
  int finished() {
    std::lock_guard<std::mutex> g(mutex_);
    return finished_;
  }
  int32_t code() {
    std::lock_guard<std::mutex> g(mutex_);
    return code_;
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
  }
  // True once OnFinish has been called at least once, within WaitUntil's default time.
  bool WaitFinished() { return WaitUntil([&] { return finished() > 0; }); }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
  std::vector<Hop> hops_;
  int finished_ = 0;
  int32_t code_ = -1;
  std::string text_;
};

// A traceroute on an IO task of the calling thread's namespace.
class Tracer {
 public:
  // Destroys the traceroute on the same IO task it was created and ran on. LoopbackIsOneHop counts
  // the destroy log lines this produces once the Tracer goes out of scope.
  ~Tracer() {
    RunOnTask(io_.get(), [&] { route_.reset(); });
  }
  // Creates and starts the traceroute on the IO task and returns Start's code: 0 when it started,
  // kTraceRouteNoAddress for a name that does not resolve. The 2000 passed here is the same span
  // that TimeOut advances the clock by.
  int Start(const std::string& target, uint32_t max_hops = 30, uint32_t per_ttl = 1,
            bool resolve = false) {
    int r = -1;
    RunOnTask(io_.get(), [&] {
      route_ = std::make_unique<QCTraceRoute>();
      r = route_->Start(5, target, 0, resolve, max_hops, 2000, per_ttl, &receiver);
    });
    return r;
  }
  CVEXOTaskBase* task() { return io_.get(); }
  // Lets the probe now in flight time out.
  void TimeOut(vexo::test::ScopedManualClock& clock) {
    // Settling first lets the probe go out and its timer get armed. If the clock moved before
    // that, no timer would fall due. DrainDue then runs whatever the 2000 ms advance made due.
    ASSERT_TRUE(vexo::test::SettleTask(io_.get()));
    clock.Advance(2000);
    ASSERT_TRUE(vexo::test::DrainDue(io_.get()));
  }
  Receiver receiver;

 private:
  vexo::test::IoTask io_{"trace_io"};
  std::unique_ptr<QCTraceRoute> route_;
};

// A program started inside a namespace, killed and reaped at the end.
class Spawned {
 public:
  // args is taken by value because argv needs the non-const pointers from data(), which stay valid
  // while args lives. posix_spawn does not search PATH, so argv[0] must be a full path. stdout and
  // stderr go to /dev/null, and a failed spawn leaves pid_ at -1.
  explicit Spawned(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // SIGTERM, then waitpid, so the child is not left running or as a zombie. The 300 pings at 10 ms
  // intervals may still be going when the test ends.
  ~Spawned() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// True only if the file exists and this process may execute it.
bool Installed(const char* path) { return access(path, X_OK) == 0; }

TEST(TraceRouteTest, LoopbackIsOneHop) {
  TestNetns ns;
  ASSERT_TRUE(ns.ok());
  net_detect_test::LockedLogCapture log;
  ASSERT_TRUE(ns.RunInside([&] {
    Tracer t;
    ASSERT_EQ(t.Start("127.0.0.1"), 0);
    ASSERT_TRUE(t.receiver.WaitFinished());
    std::vector<Hop> hops = t.receiver.hops();
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0].ttl, 1u);
    EXPECT_GE(hops[0].rtt, 0);
    EXPECT_EQ(hops[0].address, "127.0.0.1");
    EXPECT_EQ(t.receiver.code(), 0);
    EXPECT_EQ(t.receiver.text(), "success");
  }));
  EXPECT_EQ(log.Count("TraceRoute", "destroy CTraceroute"), 1);
  EXPECT_EQ(log.Count("TraceRoute", "destroy CICMPRoute"), 1);
}

TEST(TraceRouteTest, ChainMatchesDebianTraceroute) {
  if (!Installed("/usr/sbin/traceroute")) GTEST_SKIP() << "traceroute is not installed";
  Chain chain;
  ASSERT_TRUE(chain.ok());
  // Checks that the chain itself routes through r1 and r2 before QCTraceRoute is judged against
  // the same hop list.
  const std::vector<std::string> debian = chain.DebianHops();
  const std::vector<std::string> expected = {Chain::kR1, Chain::kR2, Chain::kTarget};
  EXPECT_EQ(debian, expected);
  ASSERT_TRUE(chain.client.RunInside([&] {
    // Another program pings r1's far side all the while.
    Spawned ping({"/usr/bin/ping", "-q", "-i", "0.01", "-c", "300", "10.91.2.1"});
    ASSERT_TRUE(ping.ok());
    Tracer t;
    ASSERT_EQ(t.Start(Chain::kTarget), 0);
    ASSERT_TRUE(t.receiver.WaitFinished());
    EXPECT_EQ(t.receiver.addresses(), expected);
    std::vector<Hop> hops = t.receiver.hops();
    for (size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].ttl, i + 1);
      EXPECT_GE(hops[i].rtt, 0);
    }
    EXPECT_EQ(t.receiver.code(), 0);
  }));
}

TEST(TraceRouteTest, SilentRouterIsAStar) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  // r2 sends no time-exceeded, so TTL 2 goes unanswered. The target's answer at TTL 3 is not a
  // time-exceeded message, so it still gets through.
  ASSERT_TRUE(chain.r2.Exec("iptables -A OUTPUT -p icmp --icmp-type time-exceeded -j DROP"));
  vexo::test::ScopedManualClock clock;
  ASSERT_TRUE(chain.client.RunInside([&] {
    Tracer t;
    ASSERT_EQ(t.Start(Chain::kTarget), 0);
    // Waits for r1's hop so that the clock advance times out the TTL 2 probe, not the TTL 1 probe.
    ASSERT_TRUE(WaitUntil([&] { return t.receiver.hops().size() == 1; }));
    t.TimeOut(clock);
    ASSERT_TRUE(t.receiver.WaitFinished());
    std::vector<Hop> hops = t.receiver.hops();
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[0].address, Chain::kR1);
    EXPECT_EQ(hops[1].address, "*");
    EXPECT_EQ(hops[1].rtt, -1);
    EXPECT_EQ(hops[1].ttl, 2u);
    EXPECT_EQ(hops[2].address, Chain::kTarget);
    EXPECT_EQ(t.receiver.code(), 0);
  }));
}

// Nothing answers: every probe times out, TTL after TTL, until the maximum.
TEST(TraceRouteTest, SilentPathTable) {
  struct Case {
    uint32_t max_hops, per_ttl;
    std::vector<uint32_t> ttls;
  };
  // Expected TTLs 1 through 30, one star each.
  std::vector<uint32_t> thirty;
  for (uint32_t i = 1; i <= 30; ++i) thirty.push_back(i);
  // The second case sends three probes per TTL with a maximum of 2 hops, so there are six stars:
  // three at TTL 1, then three at TTL 2.
  const Case cases[] = {
      {30, 1, thirty},
      {2, 3, {1, 1, 1, 2, 2, 2}},
  };
  TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // Drops all incoming ICMP, loopback echo replies included, so every probe times out.
  ASSERT_TRUE(ns.Exec("iptables -A INPUT -p icmp -j DROP"));
  vexo::test::ScopedManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_hops);
    ASSERT_TRUE(ns.RunInside([&] {
      Tracer t;
      ASSERT_EQ(t.Start("127.0.0.1", c.max_hops, c.per_ttl), 0);
      // One time-out per expected star. The trace ends with kTraceRouteMaxHops only after the last
      // one.
      for (size_t i = 0; i < c.ttls.size(); ++i) t.TimeOut(clock);
      ASSERT_TRUE(t.receiver.WaitFinished());
      std::vector<Hop> hops = t.receiver.hops();
      ASSERT_EQ(hops.size(), c.ttls.size());
      for (size_t i = 0; i < hops.size(); ++i) {
        EXPECT_EQ(hops[i].ttl, c.ttls[i]);
        EXPECT_EQ(hops[i].rtt, -1);
        EXPECT_EQ(hops[i].address, "*");
      }
      EXPECT_EQ(t.receiver.code(), kTraceRouteMaxHops);
      EXPECT_EQ(t.receiver.text(), "max jump error");
    }));
  }
}

// Captures the echo requests arriving on one interface.
class ProbeSniffer {
 public:
  struct Probe {
    uint16_t id, seq;
    std::string ip_and_head;  // IP header and the first 8 ICMP bytes
  };
  // An AF_PACKET datagram socket delivers packets with the link-layer header removed, so each
  // buffer starts at the IP header. Binding limits capture to IPv4 on the named interface, and fd_
  // stays -1 if either step fails.
  explicit ProbeSniffer(const char* interface) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ProbeSniffer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next ICMP echo request, or false after 5 s.
  bool Next(Probe* out) {
    // 50 polls of 100 ms each make the 5 s limit. Empty polls and packets that do not match just
    // use up tries.
    for (int i = 0; i < 50; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t b[1500];
      const ssize_t n = recv(fd_, b, sizeof(b), 0);
      // 28 bytes is a 20-byte IP header plus 8 ICMP bytes. b[9] is the IP protocol field, and 1
      // means ICMP.
      if (n < 28 || b[9] != 1) continue;
      // IHL counts 32-bit words; for example 0x45 gives 5 * 4 = 20 bytes. b[ihl] is the ICMP type,
      // and 8 means echo request.
      const int ihl = (b[0] & 0x0f) * 4;
      if (n < ihl + 8 || b[ihl] != 8) continue;
      // The identifier and sequence number are big-endian at ICMP offsets 4-5 and 6-7.
      out->id = static_cast<uint16_t>((b[ihl + 4] << 8) | b[ihl + 5]);
      out->seq = static_cast<uint16_t>((b[ihl + 6] << 8) | b[ihl + 7]);
      // Keeps exactly what a time-exceeded message quotes: the IP header and the first 8 bytes of
      // the datagram.
      out->ip_and_head.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(ihl + 8));
      return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Sends `to` an ICMP time-exceeded message quoting `probe`, as a router
// would.
bool SendTimeExceeded(const std::string& to, const ProbeSniffer::Probe& probe) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  // Type 11 (time exceeded), code 0, a zero checksum and 4 unused bytes, followed by the quoted
  // probe. The raw socket adds the IP header itself.
  std::string msg = std::string("\x0b\x00\x00\x00\x00\x00\x00\x00", 8) + probe.ip_and_head;
  const uint16_t sum =
      VexoInternetChecksum(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int>(msg.size()));
  // The checksum is computed with its own field still zero, then stored big-endian in bytes 2-3.
  msg[2] = static_cast<char>(sum >> 8);
  msg[3] = static_cast<char>(sum & 0xff);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, to.c_str(), &a.sin_addr);
  const bool sent = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a),
                           sizeof(a)) == static_cast<ssize_t>(msg.size());
  close(fd);
  return sent;
}

// An answer to a probe that already timed out arrives while the next probe
// is in flight: it is not taken as the next TTL's hop.
TEST(TraceRouteTest, LateAnswerToAnEarlierProbeIsNotTheCurrentHop) {
  TestNetns ns;
  ASSERT_TRUE(ns.ok());
  // Probes to 10.93.0.2 leave through d0 to a peer address nobody holds (a
  // fixed neighbour entry, so that they go out at once) and are never
  // answered.
  ASSERT_TRUE(ns.Exec("ip link add d0 type veth peer name d1 && ip link set d0 up && "
                      "ip link set d1 up && ip addr add 10.93.0.1/24 dev d0 && "
                      "ip neigh add 10.93.0.2 lladdr 02:00:00:00:93:02 dev d0"));
  vexo::test::ScopedManualClock clock;
  ASSERT_TRUE(ns.RunInside([&] {
    // d1 is d0's peer, so every probe leaving d0 can be seen here.
    ProbeSniffer sniffer("d1");  // where the probes arrive
    ASSERT_TRUE(sniffer.ok());
    Tracer t;
    // A maximum of 3 hops keeps the trace short.
    ASSERT_EQ(t.Start("10.93.0.2", 3), 0);
    ProbeSniffer::Probe first;
    ASSERT_TRUE(sniffer.Next(&first));
    // The TTL 1 probe times out and is reported as "*". Capturing the next probe shows that the
    // TTL 2 probe is now out.
    t.TimeOut(clock);  // TTL 1 is "*", the TTL 2 probe goes out
    ProbeSniffer::Probe second;
    ASSERT_TRUE(sniffer.Next(&second));
    // Different sequence numbers let the late answer quote a probe other than the one in flight.
    ASSERT_NE(first.seq, second.seq);
    // Sent to the namespace's own d0 address, so it arrives locally as if from a router at
    // 10.93.0.1.
    ASSERT_TRUE(SendTimeExceeded("10.93.0.1", first));
    // Settling twice gives the late message time to be read and handled before the check that it
    // added no hop.
    ASSERT_TRUE(vexo::test::SettleTask(t.task()));
    ASSERT_TRUE(vexo::test::SettleTask(t.task()));
    EXPECT_EQ(t.receiver.hops().size(), 1u);
    // The answer to the probe in flight does count.
    ASSERT_TRUE(SendTimeExceeded("10.93.0.1", second));
    ASSERT_TRUE(WaitUntil([&] { return t.receiver.hops().size() == 2; }));
    std::vector<Hop> hops = t.receiver.hops();
    EXPECT_EQ(hops[0].address, "*");
    EXPECT_EQ(hops[1].ttl, 2u);
    EXPECT_EQ(hops[1].address, "10.93.0.1");
    // The manual clock did not move between sending the probe and the answer, so the rtt is 0.
    EXPECT_EQ(hops[1].rtt, 0);
  }));
}

// No namespace is needed: with resolution on and no names known, Start fails at once. It reports
// no hops and never calls OnFinish.
TEST(TraceRouteTest, UnresolvableTargetSendsNothing) {
  net_detect_test::ScopedNames names({});
  Tracer t;
  EXPECT_EQ(t.Start("nowhere.vexo.invalid", 30, 1, true), kTraceRouteNoAddress);
  ASSERT_TRUE(vexo::test::SettleTask(t.task()));
  EXPECT_TRUE(t.receiver.hops().empty());
  EXPECT_EQ(t.receiver.finished(), 0);
}

}  // namespace
