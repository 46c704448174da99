// The engine's client connections beside reference tools doing the same
// work, in one run:
// - UDP: CUDPClientConn against the plain epoll loop of udp_echo_loop.h, both
//   echoing through one echo thread on 127.0.0.1; window 1 is the round
//   trip, window 32 the datagrams per second (items_per_second).
// - TLS: connect plus handshake to one openssl s_server, CTCPClientConn
//   (certificate checked) against `openssl s_time -new` (which does not
//   check it); connections per second of wall time.
// - HTTP-FLV: one FLV file (PCM audio, about 26 MB) from nginx, read to the
//   last tag by CHttpFlvClient and by `ffprobe -count_packets`; bytes per
//   second of wall time.
// Run with --benchmark_enable_random_interleaving=true and repetitions to
// interleave the sides; the reports give medians.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "comp/core/engine_log.h"
#include "comp/core/flv_tag_reader.h"
#include "comp/core/http_flv_client.h"
#include "comp/core/tcp_client_conn.h"
#include "comp/core/tls_conn.h"
#include "comp/core/udp_client_conn.h"
#include "servers/http/nginx_server.h"
#include "support/test_pki.h"
#include "udp_echo_loop.h"

namespace {

// Drops every engine log line, so logging costs stay out of the timings.
void Quiet(int, const char*) {}

// A latch the connections' threads count down.
class Latch {
 public:
  // Must run before the event that counts down. If a countdown came first, this would overwrite it
  // and Wait would time out.
  void Reset(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ = n;
  }
  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Extra countdowns push left_ below zero; Wait still sees the latch as released.
    if (--left_ <= 0) cv_.notify_all();
  }
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false on timeout. The predicate also covers countdowns that finished before Wait was
    // called.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_ = 0;
};

// Built on first use and never deleted, so every UDP client in every run shares one echo peer.
udp_bench::EchoPeer& Peer4() {
  static auto* peer = new udp_bench::EchoPeer(AF_INET);
  return *peer;
}

// ---- UDP ----

class EngineUdpClient {
 public:
  // Reset(1) comes after Init and SetServer but before Start, so the on_connected countdown cannot
  // land before the count is set.
  EngineUdpClient() : conn_(0) {
    AVE::SetLogCallback(&Quiet);
    AVE::ClientConnCallbacks c;
    c.on_data = {this, &OnData};
    c.on_connected = {&connected_, [](void* l) {
                        static_cast<Latch*>(l)->CountDown();
                        return 0;
                      }};
    conn_.Init(c);
    conn_.SetServer("127.0.0.1", Peer4().port());
    connected_.Reset(1);
    conn_.Start("bench");
    connected_.Wait(5000);
  }
  ~EngineUdpClient() { conn_.Stop(); }

  // Keeps at most `window` datagrams in flight. For example, with count 100 and window 32, 32 go
  // out here and each reply in OnData sends one more until 100 are sent. It returns true once 100
  // replies have arrived, or false after 5 s.
  bool Run(int count, int window) {
    to_send_ = count;
    done_.Reset(count);
    for (int i = 0; i < window && to_send_.load() > 0; ++i) SendOne();
    return done_.Wait(5000);
  }

 private:
  // Runs on the connection's thread for each echoed datagram. It sends the next datagram before
  // counting down, so the window stays full until to_send_ reaches zero.
  static int OnData(void* self, AVE::CDataBufferImpl*, uint32_t, uint16_t) {
    auto* c = static_cast<EngineUdpClient*>(self);
    if (c->to_send_.load() > 0) c->SendOne();
    c->done_.CountDown();
    return 0;
  }
  void SendOne() {
    --to_send_;
    conn_.Send(payload_, udp_bench::kPayload);
  }

  AVE::CUDPClientConn conn_;
  Latch connected_;
  Latch done_;
  std::atomic<int> to_send_{0};
  // Zero-filled, with the size the echo loop expects.
  uint8_t payload_[udp_bench::kPayload] = {};
};

// Gives the epoll client a constructor with no arguments, bound to the same shared peer as the
// engine client.
class PlainUdpClient : public udp_bench::EpollClient {
 public:
  PlainUdpClient() : udp_bench::EpollClient(Peer4()) {}
};

// Both sides go through the same udp_bench::Echo driver and differ only in the client type.
void UdpEngineEcho(benchmark::State& state) { udp_bench::Echo<EngineUdpClient>(state); }
void UdpEpollEcho(benchmark::State& state) { udp_bench::Echo<PlainUdpClient>(state); }
// Window 1 times single round trips; window 32 keeps 32 datagrams in flight for throughput.
BENCHMARK(UdpEngineEcho)
    ->Arg(1)
    ->Arg(32)
    ->ArgName("window")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(UdpEpollEcho)
    ->Arg(1)
    ->Arg(32)
    ->ArgName("window")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- TLS ----

class TlsServer {
 public:
  // Created once on first use and never destroyed, so both TLS benchmarks hit the same s_server
  // process.
  static TlsServer& Get() {
    static auto* server = new TlsServer();
    return *server;
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  const vexo::test::TestPki& pki() const { return pki_; }

 private:
  // Any failing step returns early with ok_ still false, and the benchmarks then skip.
  TlsServer() {
    if (!vexo::test::MakeTestPki(&pki_)) return;
    int input[2];
    if (pipe(input) != 0) return;
    // The port is chosen before fork, so parent and child agree on it.
    port_ = FreePort();
    const pid_t pid = fork();
    // Child: stdin becomes the pipe's read end and output goes to /dev/null. _exit(127) runs only
    // if exec fails, and skips the parent's exit handlers.
    if (pid == 0) {
      dup2(input[0], 0);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
             pki_.server_cert_file.c_str(), "-key", pki_.server_key_file.c_str(), "-quiet",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);  // the write end stays open while the process lives
    // The engine trusts the test CA, so CTCPClientConn's certificate check can pass against
    // s_server.
    AVE::OverrideTrustedRoots(pki_.ca_pem);
    // Polls up to 500 times, 10 ms apart (about 5 s), until a plain TCP connect succeeds. pid > 0
    // leaves ok_ false when fork failed.
    for (int i = 0; i < 500 && pid > 0 && !ok_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_storage a{};
      const socklen_t len = udp_bench::EchoPeer::Loopback(AF_INET, port_, &a);
      ok_ = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
      close(fd);
      if (!ok_) poll(nullptr, 0, 10);
    }
  }

  // Binds to port 0 so the kernel picks a free port, reads it back with getsockname, then closes
  // the socket so s_server can bind it.
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len = udp_bench::EchoPeer::Loopback(AF_INET, 0, &a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  vexo::test::TestPki pki_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// Reuses one connection object for 2 s of wall time. Each round resets the latch, connects, waits
// for on_connected, then disconnects.
void TlsEngineConnect(benchmark::State& state) {
  AVE::SetLogCallback(&Quiet);
  TlsServer& server = TlsServer::Get();
  if (!server.ok()) {
    state.SkipWithError("no openssl s_server");
    return;
  }
  Latch latch;
  AVE::CTCPClientConn conn;
  conn.SetTls(true);
  conn.SetOnConnected({&latch, [](void* l) {
                         static_cast<Latch*>(l)->CountDown();
                         return 0;
                       }});
  conn.SetServerName("localhost");
  conn.Start("bench");
  int64_t connections = 0;
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      latch.Reset(1);
      conn.Connect("127.0.0.1", server.port());
      if (!latch.Wait(5000)) {
        state.SkipWithError("no handshake");
        break;
      }
      conn.Disconnect(true);
      ++connections;
    }
  }
  conn.Stop();
  // kIsRate divides by the run's real time (UseRealTime), so with one iteration this is
  // connections over about 2 s.
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(connections), benchmark::Counter::kIsRate);
}

void TlsOpensslSTime(benchmark::State& state) {
  TlsServer& server = TlsServer::Get();
  if (!server.ok()) {
    state.SkipWithError("no openssl s_server");
    return;
  }
  int64_t connections = 0;
  for (auto _ : state) {
    // s_time runs for 2 s on fresh sessions, and its text output is parsed below.
    const std::string out = http_test::CommandOutput(
        "openssl s_time -connect 127.0.0.1:" + std::to_string(server.port()) +
        " -new -time 2 2>/dev/null");
    // "N connections in X.XXs; ..." (user time) and "N connections in S real seconds"
    const size_t at = out.find(" connections in ");
    if (at == std::string::npos) {
      state.SkipWithError("s_time failed");
      break;
    }
    // Goes back to the start of the line holding the first match and reads its leading count. For
    // example, "1234 connections in 1.50s; ..." adds 1234.
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    connections += std::strtoll(out.c_str() + start, nullptr, 10);
  }
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(connections), benchmark::Counter::kIsRate);
}

BENCHMARK(TlsEngineConnect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TlsOpensslSTime)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- HTTP-FLV ----

class FlvServer {
 public:
  // One generated file and one nginx instance, shared by both FLV benchmarks.
  static FlvServer& Get() {
    static auto* server = new FlvServer();
    return *server;
  }
  bool ok() const { return ok_; }
  std::string url() const { return nginx_.base_url() + "/live/big.flv"; }
  int64_t bytes() const { return bytes_; }
  size_t tags() const { return tags_; }

 private:
  // Generates 300 s of 16-bit PCM sine audio as FLV into nginx's web root. ok_ is set only if
  // generation succeeds and nginx then starts.
  FlvServer() {
    std::filesystem::create_directories(nginx_.www() + "/live");
    const std::string file = nginx_.www() + "/live/big.flv";
    if (std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=300 -c:a "
                     "pcm_s16le -f flv " +
                     file)
                        .c_str()) != 0) {
      return;
    }
    // Byte count used by SetBytesProcessed below.
    bytes_ = static_cast<int64_t>(std::filesystem::file_size(file));
    // The tag count, read from the file itself.
    FILE* f = std::fopen(file.c_str(), "rb");
    std::string all(static_cast<size_t>(bytes_), '\0');
    const size_t got = std::fread(all.data(), 1, all.size(), f);
    std::fclose(f);
    AVE::CFlvTagReader reader;
    reader.SetCallbacks({&tags_, &Count}, {&tags_, &Count}, {});
    // The whole file goes in one Feed call. Count runs once per tag seen through the first two
    // callbacks, giving the expected tag total.
    reader.Feed(reinterpret_cast<const uint8_t*>(all.data()), static_cast<int>(got));
    ok_ = nginx_.Start("");
  }
  // Bumps the size_t counter passed as the callback's context.
  static int Count(void* n, const uint8_t*, int, uint32_t) {
    ++*static_cast<size_t*>(n);
    return 0;
  }

  http_test::NginxServer nginx_;
  int64_t bytes_ = 0;
  size_t tags_ = 0;
  bool ok_ = false;
};

// Each iteration fetches the whole file again and waits until the audio callback has seen the
// known tag count.
void FlvEngineRead(benchmark::State& state) {
  AVE::SetLogCallback(&Quiet);
  FlvServer& server = FlvServer::Get();
  if (!server.ok()) {
    state.SkipWithError("no nginx or ffmpeg");
    return;
  }
  struct Counter {
    std::atomic<size_t> tags{0};
    size_t want = 0;
    Latch done;
    static int Tag(void* self, const uint8_t*, int, uint32_t) {
      auto* c = static_cast<Counter*>(self);
      // Compared with ==, not >=, so the latch fires once per read.
      if (++c->tags == c->want) c->done.CountDown();
      return 0;
    }
  } counter;
  counter.want = server.tags();
  AVE::CHttpFlvClient client(false);
  client.SetAudioCallback({&counter, &Counter::Tag});
  for (auto _ : state) {
    // Both counters are reset before Start, so tags from the previous read cannot count toward
    // this one.
    counter.tags = 0;
    counter.done.Reset(1);
    client.Start(server.url().c_str(), nullptr, nullptr, false);
    // Waits up to 30 s for the last tag. A short read skips the benchmark instead of reporting a
    // partial rate.
    if (!counter.done.Wait(30000)) {
      state.SkipWithError("tags missing");
      break;
    }
    client.Stop();
  }
  // iterations × file size, which the library turns into bytes per second of real time.
  state.SetBytesProcessed(state.iterations() * server.bytes());
}

void FlvFfprobeRead(benchmark::State& state) {
  FlvServer& server = FlvServer::Get();
  if (!server.ok()) {
    state.SkipWithError("no nginx or ffmpeg");
    return;
  }
  for (auto _ : state) {
    const std::string out = http_test::CommandOutput(
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
        server.url());
    // ffprobe prints the packet count of the file's one stream. Any other number means it did not
    // read the same tags.
    if (std::strtoul(out.c_str(), nullptr, 10) != server.tags()) {
      state.SkipWithError("ffprobe read another packet count");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * server.bytes());
}

// No fixed iteration count, so the library picks how many reads to run.
BENCHMARK(FlvEngineRead)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FlvFfprobeRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The library's default main runs every benchmark registered above.
BENCHMARK_MAIN();
