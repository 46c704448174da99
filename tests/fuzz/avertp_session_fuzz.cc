// The stream session's handling of what the media server sends: a sequence
// of packets (each a length u16 and bytes) reaches the session's connection
// as its transport's received data, after it said hello. Echo fields of
// server hellos and session infos are patched to the connection's own values
// when the first input byte says so, so that the fuzzer gets past the
// handshake to the publish and play answers, denials, device status,
// metadata and stream commands. The result code stays one of the session's,
// the denial reason within its buffer and terminated, and nothing reads
// outside a packet.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/engine_log.h"
#include "comp/transport/ave_rtp_session.h"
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
  AVE::CAveRtpSession session(patch ? "src" : "sink", true, std::move(owned));
  session.Init(AVE::AveRtpCallbacks(), 100);
  if (patch) {
    session.StartPlay("avertp://127.0.0.1/live/s", nullptr, 0);
  } else {
    session.StartPublish("avertp://127.0.0.1/live/s", nullptr, 0);
  }
  transport->callbacks().on_connected.Call();
  for (int i = 0; i < 16 && !in.empty(); ++i) {
    std::string packet = in.Bytes(in.U16() % 1400);
    if (patch) fuzz::PatchEchoFields(&packet, transport->hello);
    transport->Deliver(packet);
    const int r = session.result();
    FUZZ_CHECK(r == 0 || r == 100 || r == 101 || r == 102 || r == 104 || r == 105 || r == 106 ||
                   r == 110 || r == 111,
               "result is one of the session's codes");
    FUZZ_CHECK(session.deny_reason_length() >= 0 && session.deny_reason_length() <= 512,
               "reason length within its buffer");
    FUZZ_CHECK(std::strlen(session.deny_reason()) < 512, "reason terminated in its buffer");
    transport->callbacks().timeout_provider.Call();
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  auto packet = fuzz::ServerCommand;
  std::vector<uint8_t> hello(36, 0);
  hello.insert(hello.end(), {0, 2, 's', 0});
  std::vector<uint8_t> info(14, 0);
  std::vector<uint8_t> hb2 = {0, 0, 0, 1, 0, 0, 0, 2, 13, 0, 5, 9};
  std::vector<uint8_t> denied = {0, 0, 0, 9, 4, 0, 'n', 'o', 'p', 'e'};
  std::vector<uint8_t> status = {1, 0, 0, 0, 3, 4, 0, 5};
  std::vector<uint8_t> metadata = {0, 0, 0, 1, 0, 0, 0, 2};
  Writer w;
  w.Byte(1);
  for (const std::string& p :
       {packet(AVE::kCmdServerHello, hello, 0), packet(AVE::kCmdSessionInfoAddr, info, 77),
        packet(AVE::kCmdHeartBeat2, hb2, 77), packet(AVE::kCmdPlayBegin, status, 77),
        packet(AVE::kCmdStreamStatus, status, 77), packet(AVE::kCmdMetadata, metadata, 77),
        packet(AVE::kCmdPublishBegin, {}, 77), packet(AVE::kCmdPlayDenied, denied, 77)}) {
    w.U16(static_cast<uint16_t>(p.size())).Bytes(p);
  }
  seeds.Add(w);
}
