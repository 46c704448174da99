// The control connection's handling of what the media server sends: a
// sequence of packets (each a ShortText-style length u16 and bytes) reaches
// the connection as its transport's received data, after it said hello.
// Echo fields of server hellos and session infos are patched to the
// connection's own values when the first input byte says so, so that the
// fuzzer gets past the handshake. The connection's state stays within its
// four, its statistics stay consistent, and nothing reads outside a packet.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/engine_log.h"
#include "comp/transport/cs_conn.h"
#include "fuzz/avertp_server_feed.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

using Transport = fuzz::ServerFeedTransport;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  const bool patch = in.Bool();
  auto owned = std::make_unique<Transport>();
  Transport* transport = owned.get();
  AVE::CCSConn conn(patch ? "src" : "sink", true, std::move(owned));
  conn.Init(AVE::CSConnCallbacks(), 100);
  conn.Open("127.0.0.1", 8123);
  transport->callbacks().on_connected.Call();
  for (int i = 0; i < 16 && !in.empty(); ++i) {
    std::string packet = in.Bytes(in.U16() % 1400);
    if (patch) fuzz::PatchEchoFields(&packet, transport->hello);
    transport->Deliver(packet);
    FUZZ_CHECK(conn.state() >= 0 && conn.state() <= 3, "state within its four");
    transport->callbacks().timeout_provider.Call();
  }
  const AVE::CSConnStats& s = conn.stats();
  int counted = 0;
  for (int b : s.rtt_buckets) counted += b;
  FUZZ_CHECK(counted <= s.heartbeat_replies, "every counted rtt is a reply");
  FUZZ_CHECK(s.rtt_var >= 0 && s.rtt_var <= 5000 && s.loss_var >= 0 && s.loss_var <= 5000,
             "variances within their cap");
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  auto packet = fuzz::ServerCommand;
  std::vector<uint8_t> hello(36, 0);
  hello.insert(hello.end(), {0, 2, 's', 0});
  std::vector<uint8_t> info(14, 0);
  std::vector<uint8_t> hb2 = {0, 0, 0, 1, 0, 0, 0, 2, 13, 0, 5, 9};
  std::vector<uint8_t> auth = {10, 0, 0, 1, 0x1F, 0x90, 3, 0, 'a', 'b', 'c'};
  Writer w;
  w.Byte(1);
  for (const std::string& p :
       {packet(AVE::kCmdServerHello, hello, 0), packet(AVE::kCmdSessionInfoAddr, info, 77),
        packet(AVE::kCmdHeartBeat2, hb2, 77), packet(AVE::kCmdAuthRequest, auth, 77)}) {
    w.U16(static_cast<uint16_t>(p.size())).Bytes(p);
  }
  seeds.Add(w);
}
