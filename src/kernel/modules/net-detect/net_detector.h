// The detect packet and the exchange logic shared by the TCP and the UDP
// detector.
//
// Packet (big-endian): 0xAF, 0, message length (2), payload length (2), type
// (2: 1 request, 2 response), the protobuf message (proto_detect
// DetectRequest or DetectResponse), then the payload bytes. A request's
// message and payload together stay below 2048 bytes.
//
// QCNetDetector keeps the payloads still to send, the request id it awaits
// and the send and receive buffers; packets are exchanged one at a time.
//
// Thread rule: QCNetDetectPacket is pure (any thread). A QCNetDetector
// belongs to its detector and is used on the detector's thread only;
// GetAddressIP blocks while it resolves.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECTOR_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECTOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kernel/modules/net-detect/net_detect_records.h"

constexpr size_t kDetectHeadSize = 8;
constexpr size_t kDetectMaxBody = 2048;  // message + payload of a request stay below
constexpr uint8_t kDetectStartByte = 0xAF;
constexpr uint16_t kDetectTypeRequest = 1;
constexpr uint16_t kDetectTypeResponse = 2;

namespace QCNetDetectPacket {

// The request packet for `payload` with `request_id`; false (out untouched)
// when message and payload reach 2048 bytes.
bool Encode(const VEXO::CONNECTION::VexoDetectPayload& payload,
            const VEXO::CONNECTION::VexoAppInfo& identity, const std::string& request_id,
            std::string* out);

struct Response {
  std::string request_id;
  std::string detail;
  std::string payload;
};

// One whole packet (head, message and payload, as long as its head says).
// Fails for no bytes, a short or inconsistent head, or a type other than 2
// ("decode detect package failed. type unmatch. recv:%d"). A message that
// does not parse gives empty fields and still succeeds.
bool Decode(const uint8_t* data, size_t length, Response* out);

}  // namespace QCNetDetectPacket

class QCNetDetector {
 public:
  struct RecvResult {
    int32_t code = 0;      // 0, kDetectNotResponse or kDetectWrongRequest
    bool matched = false;  // a response to the awaited request was taken
    std::string echo;
    std::string detail;
  };

  void SetPayloads(const std::vector<VEXO::CONNECTION::VexoDetectPayload>& payloads);
  // Encodes the front payload under a new awaited request id into the send
  // buffer. False when none is left or the front one does not encode (it
  // then stays queued).
  bool BuildNext();
  const std::string& SendBuffer() const { return send_; }
  // Drops `n` sent bytes from the front; the bytes still waiting.
  size_t ConsumeSend(size_t n);
  // Appends received bytes and takes at most one whole packet off the front.
  RecvResult OnRecvData(const uint8_t* data, size_t length);
  // Empties both buffers and forgets the awaited id.
  void Reset();

  const std::string& awaited_id() const { return awaited_; }

  // The first address of `host` through QCDNS (`resolve`) or the system
  // resolver; false when there is none.
  static bool GetAddressIP(bool resolve, const std::string& host, std::string* address,
                           int* family);

 private:
  VEXO::CONNECTION::VexoAppInfo identity_;
  std::string awaited_;
  std::string recv_;
  std::string send_;
  std::deque<VEXO::CONNECTION::VexoDetectPayload> payloads_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECTOR_H_
