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

#include "comp/core/client_conn.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_log.h"
#include "comp/lib_format/cmd_encoders.h"
#include "comp/transport/ave_rtp_session.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

class Transport : public AVE::CClientConn {
 public:
  Transport() : CClientConn(0) {}
  int ClearSendQueue() override { return 0; }
  int Start(const char*) override { return 0; }
  int SetFailFast() override { return 0; }
  int Stop() override { return 0; }
  int Send(const uint8_t* data, int len) override {
    last.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    if (len >= 44 && data[13] == 0 && data[14] == 0 && data[15] == AVE::kCmdClientHello)
      hello = last;
    return len;
  }
  int MarkClosing() override { return 0; }
  void Wake() override {}
  const AVE::ClientConnCallbacks& callbacks() const { return callbacks_; }

  std::string last;
  std::string hello;
};

void Put(std::string* p, size_t at, const std::string& from, size_t from_at, size_t n) {
  if (p->size() >= at + n && from.size() >= from_at + n) p->replace(at, n, from, from_at, n);
}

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
    if (patch && packet.size() >= 16) {
      const uint32_t command = (static_cast<uint8_t>(packet[13]) << 16) |
                               (static_cast<uint8_t>(packet[14]) << 8) |
                               static_cast<uint8_t>(packet[15]);
      // The hello's connect time is at 32 and its nonce at 36.
      if (command == AVE::kCmdServerHello) {
        Put(&packet, 48, transport->hello, 36, 8);
        Put(&packet, 56, transport->hello, 32, 4);
      } else if (command == AVE::kCmdSessionInfoAddr) {
        Put(&packet, 24, transport->hello, 36, 8);
      } else if (command == AVE::kCmdSessionInfo) {
        Put(&packet, 28, transport->hello, 36, 8);
      }
    }
    // The transport's buffer: exactly the packet's bytes, nothing after.
    std::vector<uint8_t> bytes(packet.begin(), packet.end());
    AVE::CDataBufferImpl buffer;
    buffer.data[0] = bytes.data();
    buffer.length[0] = static_cast<int32_t>(bytes.size());
    transport->callbacks().on_data.Call(&buffer, 0, 0);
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
  uint8_t buffer[1200];
  auto packet = [&](uint32_t command, const std::vector<uint8_t>& payload, uint32_t sid) {
    AVE::EncodeCmdHead(buffer, sizeof(buffer), AVE::kCmdFlagRequest, command);
    buffer[5] = static_cast<uint8_t>(sid >> 16);
    buffer[6] = static_cast<uint8_t>(sid >> 8);
    buffer[7] = static_cast<uint8_t>(sid);
    if (!payload.empty()) std::memcpy(buffer + 24, payload.data(), payload.size());
    return std::string(reinterpret_cast<const char*>(buffer), 24 + payload.size());
  };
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
