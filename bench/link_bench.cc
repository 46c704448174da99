// BM_HttpOverLink: HTTP requests through the net agent's HTTP manager over
// one link (QUIC or multi-TCP) to the fake hub's relay, 1 KB bodies with 1,
// 10 or 100 requests outstanding, interleaved with bare link round trips of
// the same size on the same hub: requests per second and p99 (send to
// completion, steady_clock) of each side.
//
// BM_RoundTrip: round trips over the net agent's links beside the transports
// under them,
// against local peers on loopback, interleaved in one run:
// - QUIC link to the fake access hub over QUIC (framed, enciphered HTTP
//   request and reply on a recycled link stream);
// - multi-TCP link to the fake access hub over TCP (a new link stream per
//   exchange, closed with a StreamClosed afterwards);
// - the raw QUIC client (quic_* on one stream) against the QUIC test
//   server's echo;
// - a plain blocking TCP socket against a TCP echo thread.
// Every side moves the same payload (100 B and 16 KB) and is timed the same
// way: from the caller's send to the caller seeing the whole reply, on
// steady_clock in this process. Rounds rotate the order of the four sides;
// the counters are p50 and p99 in microseconds and round trips per second
// (from the mean) of each side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/queue_runner.h"
#include "base/thread/task_io.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/mtcp_link.h"
#include "kernel/modules/net-agent/na_http_req_mgr.h"
#include "kernel/modules/net-agent/one_link_context.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"
#include "kernel/modules/net-agent/quic_link.h"
#include "libquic_cli/libquic.h"
#include "servers/accesshub/access_hub_servers.h"
#include "servers/quic/quic_test_server.h"
#include "support/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same secret and rand strings are given to every link (SetSecretAndRand) and to each fake
// hub's constructor, in both benchmarks.
const std::string kSecret = "0123456789abcdef";
const std::string kRand = "bench-rand";
// BM_RoundTrip times kRounds × kPerRound = 500 round trips per side. BM_HttpOverLink does
// kPerRound bare round trips per round, plus an HTTP run of max(kPerRound, 2 × outstanding)
// requests: 50 for outstanding 1 or 10, and 200 for 100.
constexpr int kRounds = 10;
constexpr int kPerRound = 50;

// One waiter for "the reply is complete".
class Done {
 public:
  // Call this before starting an exchange, so that a Signal left over from the previous exchange
  // cannot satisfy the next Wait. A Signal that arrives between Reset and Wait is kept, because
  // done_ stays true until the next Reset.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_one();
  }
  // Returns false after 10 s with no Signal. The predicate covers spurious wake-ups and a Signal
  // that came before the wait began.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Each timed transport implements this. BM_RoundTrip calls RoundTrip in a loop and measures it
// from outside, so the timing rules are the same for every side.
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  // One round trip of `payload`; false on failure.
  virtual bool RoundTrip(const std::string& payload) = 0;
};

// A link on the task "ag": each exchange takes a stream, sends an HTTP
// request (command 4) and waits for the hub's reply (command 5), then
// recycles the stream.
class LinkSide : public Side, public QCLinkDelegate, public QCLinkStreamDelegate {
 public:
  // Runs synchronously on "ag". The delegate is set before connect() so that OnConnect reaches
  // this object. connect()'s return value is ignored; the outcome arrives only through OnConnect.
  LinkSide(const char* name, CVEXOTaskIO* ag, VEXO::BASE::CVexoQueueRunner* runner,
           std::shared_ptr<QCLink> link, std::function<bool()> connect)
      : name_(name), ag_(ag), runner_(runner), link_(std::move(link)) {
    runner_->SyncRun(
        [&] {
          link_->SetDelegate(this);
          link_->SetSecretAndRand(kSecret, kRand);
          connect();
        },
        ag_, -1);
  }
  // On a link that another object connected and watches.
  LinkSide(const char* name, CVEXOTaskIO* ag, VEXO::BASE::CVexoQueueRunner* runner,
           std::shared_ptr<QCLink> link)
      : name_(name), ag_(ag), runner_(runner), link_(std::move(link)) {
    // This object never becomes the link's delegate, so OnConnect never reaches it and the link
    // counts as connected from the start. Only its streams report back here.
    connected_.store(true);
  }
  ~LinkSide() override {
    // Drops this object's reference to the link on "ag", waiting until that is done.
    runner_->SyncRun([&] { link_.reset(); }, ag_, -1);
  }
  // If OnConnect already ran with ok = true, this returns at once. If OnConnect ran with ok =
  // false before the Reset, the Reset clears its signal, and Wait returns false after 10 s.
  bool WaitConnected() {
    done_.Reset();
    return connected_.load() || (done_.Wait() && connected_.load());
  }
  const char* name() const override { return name_; }
  // Posts the exchange to "ag" and blocks. The wait ends on a command-5 reply, on a stream close,
  // or at once when no stream is available or Send fails.
  bool RoundTrip(const std::string& payload) override {
    done_.Reset();
    runner_->AsyncRun(
        [this, payload] {
          uint32_t error = 0;
          std::shared_ptr<QCLinkStream> stream = link_->GetStream(error);
          // Without a stream, signal immediately so the caller does not sit out the 10 s timeout.
          if (!stream) return done_.Signal();
          stream->SetDelegate(this);
          // The fake hubs register their handlers for command 4 (SetHandler(4, ...)), so this is
          // the command they answer.
          if (!stream->Send(4, payload)) {
            stream->Close();
            done_.Signal();
          }
        },
        ag_, 2);
    return done_.Wait();
  }

  void OnConnect(QCLink*, bool ok, uint32_t) override {
    // The result is stored before signalling, so WaitConnected reads it after it wakes.
    connected_.store(ok);
    done_.Signal();
  }
  // Marks the link down without signalling; a round trip in progress still waits for its stream
  // events or the timeout.
  void OnConnectClose(QCLink*, uint32_t) override { connected_.store(false); }
  void OnRecvConnectAction(QCLink*, uint32_t) override {}
  void OnUpdateMaxTimeout(QCLink*, uint32_t) override {}
  void OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                  const std::string&) override {
    // Only command 5 completes an exchange; the hub handlers reply with hub.Send(f.stream, 5,
    // ...). Recycle returns the stream for the next GetStream.
    if (command != 5) return;
    stream->Recycle();
    done_.Signal();
  }
  void OnStreamClose(const std::shared_ptr<QCLinkStream>&, uint32_t, uint32_t) override {
    // A closed stream also ends the wait, so a failed exchange does not sit out the full timeout.
    done_.Signal();
  }

 private:
  const char* name_;
  CVEXOTaskIO* ag_;
  VEXO::BASE::CVexoQueueRunner* runner_;
  std::shared_ptr<QCLink> link_;
  std::atomic<bool> connected_{false};
  Done done_;
};

// The QUIC client's own interface on one stream against an echo.
class RawQuicSide : public Side {
 public:
  // Blocks for up to 10 s until the first connection event other than CREATED arrives. Then it
  // creates the single stream that every round trip uses. ok() reports whether both steps worked.
  RawQuicSide(uint16_t port, const std::string& roots) {
    quic_ctx_config config{};
    config.root_certs_pem = roots.c_str();
    ctx_ = quic_ctx_create(&config);
    quic_set_event_callback(ctx_, &OnConn, nullptr, &OnData, nullptr, this);
    done_.Reset();
    quic_connect(ctx_, "127.0.0.1", port, nullptr, nullptr);
    done_.Wait();
    quic_stream_create(ctx_, &stream_);
  }
  ~RawQuicSide() override { quic_ctx_destroy(ctx_); }
  bool ok() const { return connected_.load() && stream_ != 0; }
  const char* name() const override { return "raw_quic"; }
  // want_ is set before sending so that OnData compares against this payload's size. got_ restarts
  // at 0 for each exchange.
  bool RoundTrip(const std::string& payload) override {
    done_.Reset();
    want_.store(payload.size());
    got_.store(0);
    quic_stream_send(ctx_, stream_, reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<int32_t>(payload.size()));
    return done_.Wait();
  }

 private:
  // Every event except CREATED ends the constructor's wait, including failures; only CONNECTED
  // sets connected_.
  static void OnConn(quic_context*, uint64_t, int32_t event, int32_t, void* user) {
    auto* self = static_cast<RawQuicSide*>(user);
    if (event == QUIC_CONN_CONNECTED) self->connected_.store(true);
    if (event != QUIC_CONN_CREATED) self->done_.Signal();
  }
  static int32_t OnData(quic_context*, uint64_t, uint32_t, const uint8_t*, int32_t length,
                        void* user) {
    auto* self = static_cast<RawQuicSide*>(user);
    // fetch_add returns the count before this chunk, so adding length gives the running total.
    // Example: a 16384-byte payload arriving as 10000 and then 6384 bytes gives totals of 10000
    // (no signal) and 16384 (signal).
    if (self->got_.fetch_add(static_cast<size_t>(length)) + static_cast<size_t>(length) >=
        self->want_.load()) {
      self->done_.Signal();
    }
    return length;
  }

  quic_context* ctx_ = nullptr;
  uint32_t stream_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<size_t> want_{0};
  std::atomic<size_t> got_{0};
  Done done_;
};

// A blocking TCP client against an echo thread.
class TcpEchoSide : public Side {
 public:
  // sin_port is left at 0, so bind takes an ephemeral port. getsockname writes the chosen port
  // back into addr, which connect then uses. The echo thread accepts a single connection, and both
  // ends set TCP_NODELAY so small writes go out without waiting.
  TcpEchoSide() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listen_, 1);
    echo_ = std::thread([this] {
      int fd = accept(listen_, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      char buffer[65536];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        if (write(fd, buffer, static_cast<size_t>(n)) != n) break;
      }
      close(fd);
    });
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~TcpEchoSide() override {
    // Closing the client first makes the echo thread's read return 0, so the thread leaves its
    // loop and join can finish.
    close(client_);
    echo_.join();
    close(listen_);
  }
  const char* name() const override { return "tcp_echo"; }
  // One blocking write, then reads until as many bytes have come back as were sent; replies may
  // arrive in several pieces. The 64 KB buffer holds the whole 16 KB payload.
  bool RoundTrip(const std::string& payload) override {
    if (write(client_, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
      return false;
    }
    char buffer[65536];
    size_t got = 0;
    while (got < payload.size()) {
      ssize_t n = read(client_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int listen_ = -1;
  int client_ = -1;
  std::thread echo_;
};

// Takes the vector by value, so sorting leaves the caller's order alone. Index = floor(p × n),
// capped at n − 1: with 500 samples, p99 is element 495 and p50 is element 250. An empty vector
// gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_RoundTrip(benchmark::State& state) {
  // range(0) is the payload size in bytes: 100 or 16384.
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  vexo::test::TestPki pki;
  if (!vexo::test::MakeTestPki(&pki)) {
    state.SkipWithError("no test PKI (openssl)");
    return;
  }
  // Echoes whatever arrived on a stream back on that stream as command 5; this is what LinkSide
  // waits for.
  auto echo_body = [](hubtest::AccessHubCore& hub, const hubtest::AccessHubCore::Received& f) {
    hub.Send(f.stream, 5, f.plain);
  };
  hubtest::AccessHubQuic quic_hub(kSecret, kRand, pki.server_cert_file, pki.server_key_file);
  quic_hub.core().SetHandler(4, echo_body);
  hubtest::AccessHubTcp tcp_hub(kSecret, kRand);
  tcp_hub.core().SetHandler(4, echo_body);
  quic_test::QuicTestServer::Options echo_options;
  echo_options.cert_file = pki.server_cert_file;
  echo_options.key_file = pki.server_key_file;
  quic_test::QuicTestServer echo(echo_options);
  if (!quic_hub.Start() || !tcp_hub.Start() || !echo.Start()) {
    state.SkipWithError("a peer did not start");
    return;
  }

  // The "ag" task outlives the inner scope: the runner, links and sides are all destroyed inside
  // that scope before Stop and Release.
  CVEXOTaskIO* ag = new CVEXOTaskIO("ag", 10, 1);
  ag->Start();
  {
    VEXO::BASE::CVexoQueueRunner runner;
    std::shared_ptr<QCQuicLink> quic_link;
    std::shared_ptr<QCMTCPLink> mtcp_link;
    // The links are created on "ag", like every later use of them.
    runner.SyncRun(
        [&] {
          quic_link = QCQuicLink::Create(&runner, ag);
          quic_link->SetRootCertificates(pki.ca_pem);
          mtcp_link = QCMTCPLink::Create(&runner, ag);
        },
        ag, -1);
    std::vector<std::unique_ptr<Side>> sides;
    auto quic_side = std::make_unique<LinkSide>("quic_link", ag, &runner, quic_link, [&] {
      return quic_link->Connect("127.0.0.1", quic_hub.port());
    });
    auto mtcp_side = std::make_unique<LinkSide>("mtcp_link", ag, &runner, mtcp_link, [&] {
      return mtcp_link->Connect("127.0.0.1", tcp_hub.port());
    });
    // From here on, the LinkSides hold the only references here, so their destructors release the
    // links on "ag".
    quic_link.reset();
    mtcp_link.reset();
    // The constructor blocks for up to 10 s while connecting.
    auto raw = std::make_unique<RawQuicSide>(echo.port(), pki.ca_pem);
    if (!quic_side->WaitConnected() || !mtcp_side->WaitConnected() || !raw->ok()) {
      state.SkipWithError("a side did not connect");
    } else {
      sides.push_back(std::move(quic_side));
      sides.push_back(std::move(mtcp_side));
      sides.push_back(std::move(raw));
      // The TCP echo side is built only once the other three sides have connected.
      sides.push_back(std::make_unique<TcpEchoSide>());
      std::vector<std::vector<double>> us(sides.size());
      for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
          for (size_t k = 0; k < sides.size(); ++k) {
            // Rotates the starting side each round. Round 0 runs sides 0, 1, 2, 3; round 1 runs 1,
            // 2, 3, 0. Over 10 rounds each side leads two or three times.
            const size_t i = (k + static_cast<size_t>(round)) % sides.size();
            for (int n = 0; n < kPerRound; ++n) {
              const auto t0 = Clock::now();
              if (!sides[i]->RoundTrip(payload)) {
                state.SkipWithError((std::string(sides[i]->name()) + " failed").c_str());
                // This break leaves only the current side's batch of kPerRound; the other sides
                // and rounds still run.
                break;
              }
              us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
          }
        }
      }
      for (size_t i = 0; i < sides.size(); ++i) {
        double sum = 0;
        for (double v : us[i]) sum += v;
        const std::string name = sides[i]->name();
        state.counters[name + "_p50_us"] = Percentile(us[i], 0.5);
        state.counters[name + "_p99_us"] = Percentile(us[i], 0.99);
        // 1e6 × count / sum is 1e6 / mean. For example, 500 samples summing to 25,000 µs give a 50
        // µs mean and 20,000 round trips per second.
        state.counters[name + "_rt_per_s"] = us[i].empty() ? 0 : 1e6 * us[i].size() / sum;
      }
    }
    // Clearing here runs the sides' destructors while the runner and "ag" still exist; LinkSide's
    // destructor needs both.
    sides.clear();
  }
  ag->Stop();
  ag->Release();
  vexo::test::RemoveTestPki(pki);
}

// The HTTP manager over `link`: `total` requests, `outstanding` at a time.
// Returns the latencies (us) and sets `*seconds` to the whole run's time.
std::vector<double> RunHttp(CVEXOTaskIO* ag, VEXO::BASE::CVexoQueueRunner* runner,
                            QCNAHttpReqMgr* mgr, const std::string& body, int outstanding,
                            int total, double* seconds) {
  struct Run {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    int finished = 0;
    int failed = 0;
    std::vector<double> us;
  };
  // The run state is shared so that each completion callback holds its own reference to it.
  auto run = std::make_shared<Run>();
  std::function<void()> start_one;
  start_one = [&, run] {
    // Request ids count up from 1 in start order.
    const int seq = ++run->started;
    const auto t0 = Clock::now();
    QCNAHttpRequest request;
    request.service = "bench";
    request.api = "/echo";
    request.body = body;
    QCNAHttpSendOptions options;
    options.maxTryTimes = 1;
    mgr->SendHttpRequest(static_cast<uint32_t>(seq), 1, request,
                         [&, run, t0](std::shared_ptr<VEXO::CONNECTION::HttpContext> c) {
                           std::lock_guard<std::mutex> lock(run->mutex);
                           run->us.push_back(
                               std::chrono::duration<double, std::micro>(Clock::now() - t0)
                                   .count());
                           if (c->httpCode != 0) {
                             ++run->failed;
                             std::fprintf(stderr, "request %u failed: %u\n", c->requestId,
                                          c->httpCode);
                           }
                           ++run->finished;
                           // Each completion starts one more request until total have started, so
                           // at most `outstanding` are in flight. With outstanding 10 and total
                           // 50, the first 10 start under SyncRun, the next 40 start from
                           // completions, and the last 10 completions start nothing.
                           if (run->started < total) {
                             runner->AsyncRun(std::function<void()>(start_one), ag, 2);
                           }
                           // Notifies on every completion; the waiter's predicate checks whether
                           // finished has reached total.
                           run->cv.notify_one();
                         },
                         options);
  };
  const auto t0 = Clock::now();
  // The first batch starts on "ag", the same thread that later posts the refills.
  runner->SyncRun(
      [&] {
        for (int i = 0; i < outstanding && run->started < total; ++i) start_one();
      },
      ag, -1);
  std::unique_lock<std::mutex> lock(run->mutex);
  // Waits for up to 60 s. A timeout or any failed request makes the result empty, which the caller
  // treats as failure.
  run->cv.wait_for(lock, std::chrono::seconds(60), [&] { return run->finished >= total; });
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (run->failed > 0 || run->finished < total) return {};
  return run->us;
}

void BM_HttpOverLink(benchmark::State& state) {
  // range(0) = 1 selects QUIC and 0 selects multi-TCP; range(1) is the number of requests in
  // flight.
  const bool quic = state.range(0) == 1;
  const int outstanding = static_cast<int>(state.range(1));
  const std::string body(1024, 'b');
  vexo::test::TestPki pki;
  if (!vexo::test::MakeTestPki(&pki)) {
    state.SkipWithError("no test PKI (openssl)");
    return;
  }
  // The relay answers every request with a 200 carrying its body; a bare
  // link message (not an HTTPRequest) gets its own bytes back.
  auto relay = [](hubtest::AccessHubCore& hub, const hubtest::AccessHubCore::Received& f) {
    proto::HTTPRequest request;
    proto::HTTPResponse response;
    response.set_status_code(200);
    response.set_body(request.ParseFromString(f.plain) ? request.body() : f.plain);
    hub.Send(f.stream, 5, response.SerializeAsString());
  };
  hubtest::AccessHubQuic quic_hub(kSecret, kRand, pki.server_cert_file, pki.server_key_file);
  hubtest::AccessHubTcp tcp_hub(kSecret, kRand);
  quic_hub.core().SetHandler(4, relay);
  tcp_hub.core().SetHandler(4, relay);
  // Only the hub for the chosen transport is started.
  if (!(quic ? quic_hub.Start() : tcp_hub.Start())) {
    state.SkipWithError("the hub did not start");
    return;
  }
  const uint16_t port = quic ? quic_hub.port() : tcp_hub.port();
  CVEXOTaskIO* ag = new CVEXOTaskIO("ag", 10, 1);
  ag->Start();
  {
    VEXO::BASE::CVexoQueueRunner runner;
    // One link carries both sides: the fake hub serves one client
    // connection at a time.
    std::shared_ptr<QCLink> link;
    std::unique_ptr<linktest::OneLinkContext> context;
    std::unique_ptr<QCNAHttpReqMgr> mgr;
    runner.SyncRun(
        [&] {
          if (quic) {
            auto q = QCQuicLink::Create(&runner, ag);
            q->SetRootCertificates(pki.ca_pem);
            link = q;
          } else {
            link = QCMTCPLink::Create(&runner, ag);
          }
          link->SetSecretAndRand(kSecret, kRand);
          context = std::make_unique<linktest::OneLinkContext>(&runner, ag, link, "127.0.0.1",
                                                               port);
          // The manager is built on the context, so it must be destroyed before the context (see
          // the reset order below).
          mgr = std::make_unique<QCNAHttpReqMgr>(context.get());
          link->Connect("127.0.0.1", port);
        },
        ag, -1);
    bool http_up = false;
    // Reads context->connected on "ag" up to 500 times with a 10 ms sleep between reads, giving
    // about 5 s.
    for (int i = 0; i < 500 && !http_up; ++i) {
      runner.SyncRun([&] { http_up = context->connected; }, ag, -1);
      if (!http_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Uses the constructor that does not take the link's delegate, so the context keeps watching
    // the link while bare only opens streams on it.
    auto bare = std::make_unique<LinkSide>("bare_link", ag, &runner, link);
    if (!http_up) {
      state.SkipWithError("a link did not connect");
    } else {
      std::vector<double> bare_us, http_us;
      double http_seconds = 0;
      int http_requests = 0;
      for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
          for (int n = 0; n < kPerRound; ++n) {
            const auto t0 = Clock::now();
            if (!bare->RoundTrip(body)) {
              state.SkipWithError("bare round trip failed");
              break;
            }
            bare_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          double seconds = 0;
          // For outstanding 1 or 10 this is 50 requests; for 100 it is 200, so every slot refills
          // at least once.
          const int total = std::max(kPerRound, outstanding * 2);
          std::vector<double> us =
              RunHttp(ag, &runner, mgr.get(), body, outstanding, total, &seconds);
          // An empty result means a failure or a timeout; the break ends this iteration's rounds.
          if (us.empty()) {
            state.SkipWithError("HTTP requests failed");
            break;
          }
          http_us.insert(http_us.end(), us.begin(), us.end());
          http_seconds += seconds;
          http_requests += total;
        }
      }
      double bare_sum = 0;
      for (double v : bare_us) bare_sum += v;
      state.counters["bare_p50_us"] = Percentile(bare_us, 0.5);
      state.counters["bare_p99_us"] = Percentile(bare_us, 0.99);
      state.counters["bare_rt_per_s"] = bare_us.empty() ? 0 : 1e6 * bare_us.size() / bare_sum;
      state.counters["http_p50_us"] = Percentile(http_us, 0.5);
      state.counters["http_p99_us"] = Percentile(http_us, 0.99);
      // The HTTP rate is total requests over the summed wall time of the runs, whereas
      // bare_rt_per_s comes from the mean latency of sequential round trips.
      state.counters["http_req_per_s"] = http_seconds > 0 ? http_requests / http_seconds : 0;
    }
    // bare's destructor releases its link reference on "ag" first. Then the manager, context and
    // link go in that order, also on "ag".
    bare.reset();
    runner.SyncRun(
        [&] {
          mgr.reset();
          context.reset();
          link.reset();
        },
        ag, -1);
  }
  ag->Stop();
  ag->Release();
  vexo::test::RemoveTestPki(pki);
}

// ArgsProduct makes six runs: each transport with 1, 10 and 100 requests in flight.
BENCHMARK(BM_HttpOverLink)
    ->ArgsProduct({{0, 1}, {1, 10, 100}})
    ->ArgNames({"quic", "outstanding"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One run each for 100-byte and 16 KB payloads.
BENCHMARK(BM_RoundTrip)->Arg(100)->Arg(16 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
