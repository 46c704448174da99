// Detect packets out of received bytes: the decoder on the raw bytes, and
// the detector's receive path fed in arbitrary pieces, which takes at most
// one whole packet per call and never more bytes than it was given. A
// request encoded from fuzzed payload sizes reads back through its head.
#include <string>

#include "fuzz/fuzz_support.h"
#include "kernel/modules/net-detect/net_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const std::string payload(in.U16() % 2100, 'p');
  const uint32_t arg = in.U32();

  QCNetDetector detector;
  detector.SetPayloads({{payload, arg}});
  const bool built = detector.BuildNext();
  if (built) {
    const std::string& packet = detector.SendBuffer();
    FUZZ_CHECK(packet.size() >= kDetectHeadSize && packet.size() < kDetectHeadSize + kDetectMaxBody,
               std::to_string(packet.size()));
    const auto* head = reinterpret_cast<const uint8_t*>(packet.data());
    const size_t body = static_cast<size_t>((head[2] << 8) | head[3]) + ((head[4] << 8) | head[5]);
    FUZZ_CHECK(kDetectHeadSize + body == packet.size(), fuzz::Hex(packet.substr(0, 8)));
    FUZZ_CHECK(head[0] == kDetectStartByte && head[7] == kDetectTypeRequest,
               fuzz::Hex(packet.substr(0, 8)));
  }

  size_t given = 0;
  size_t taken = 0;
  while (!in.empty()) {
    const std::string chunk = in.Bytes(1 + in.Byte());
    given += chunk.size();
    QCNetDetectPacket::Response loose;
    (void)QCNetDetectPacket::Decode(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                                    &loose);
    QCNetDetector::RecvResult r =
        detector.OnRecvData(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    FUZZ_CHECK(r.code == 0 || r.code == kDetectNotResponse || r.code == kDetectWrongRequest,
               std::to_string(r.code));
    if (r.matched) {
      FUZZ_CHECK(r.code == 0 && !detector.awaited_id().empty(), "a match needs an awaited id");
      taken += kDetectHeadSize + r.echo.size();
    }
    FUZZ_CHECK(taken <= given, "more taken than given");
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  fuzz::Writer w;
  w.U16(3).U32(500);
  const std::string msg = std::string("\x0a\x03") + "1-1" + "\x12\x02ok";
  std::string packet = std::string("\xaf\x00\x00", 3) + static_cast<char>(msg.size()) +
                       std::string("\x00\x03\x00\x02", 4) + msg + "abc";
  w.Byte(static_cast<uint8_t>(packet.size() - 1)).Bytes(packet);
  seeds.Add(w);
  fuzz::Writer big;
  big.U16(2040).U32(0).Byte(7).Bytes(std::string("\xaf\x00\x00\x00\x00\x00\x00\x01", 8));
  seeds.Add(big);
}
