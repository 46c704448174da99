/*
 * Frames detect packets and tracks one request at a time. Encode writes a head (start byte, zero
 * byte, then big-endian message length, payload length and type), followed by the serialized
 * DetectRequest and the raw payload; Decode reads the same layout back. QCNetDetector keeps the
 * payload queue, the outgoing and incoming bytes and the awaited id. BuildNext queues one request,
 * callers send from SendBuffer and report progress through ConsumeSend, and OnRecvData matches
 * each reply against that id.
 */
#include "kernel/modules/net-detect/net_detector.h"

#include "base/log/conn_log.h"
#include "base/net/conn_utility.h"
#include "base/net/socket_api.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/net-detect/vexodetect.pb.h"

using VEXO::CONNECTION::VexoAppInfo;
using VEXO::CONNECTION::VexoDetectPayload;

namespace {

constexpr char kTag[] = "NetDetect";

uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void AppendBe16(std::string* out, size_t v) {
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

namespace QCNetDetectPacket {

bool Encode(const VexoDetectPayload& payload, const VexoAppInfo& identity,
            const std::string& request_id, std::string* out) {
  proto_detect::DetectRequest request;
  request.set_appid(identity.appID);
  request.set_biz_type(static_cast<uint32_t>(identity.bizType));
  request.set_env(QCUtility::GetEnvName(identity.mode));
  request.set_request_id(request_id);
  request.set_payload_arg(payload.arg);
  std::string message;
  if (!request.SerializeToString(&message)) return false;
  // Message and payload together must stay below kDetectMaxBody; reaching it exactly is refused.
  if (message.size() + payload.data.size() >= kDetectMaxBody) return false;
  std::string packet;
  packet.reserve(kDetectHeadSize + message.size() + payload.data.size());
  packet.push_back(static_cast<char>(kDetectStartByte));
  packet.push_back(0);
  // Lengths are written as two bytes, high byte first: a 300-byte message gives 0x01 0x2C.
  AppendBe16(&packet, message.size());
  AppendBe16(&packet, payload.data.size());
  AppendBe16(&packet, kDetectTypeRequest);
  packet += message;
  packet += payload.data;
  *out = std::move(packet);
  return true;
}

bool Decode(const uint8_t* data, size_t length, Response* out) {
  if (data == nullptr || length < kDetectHeadSize) return false;
  const uint16_t type = ReadBe16(data + 6);
  if (type != kDetectTypeResponse) {
    ConnLogf(kConnLogError, "QCNetDetectPacket", kTag, __LINE__,
             "decode detect package failed. type unmatch. recv:%d", type);
    return false;
  }
  const size_t message_length = ReadBe16(data + 2);
  const size_t payload_length = ReadBe16(data + 4);
  // Bytes beyond the declared lengths are ignored; fewer bytes than declared are refused.
  if (kDetectHeadSize + message_length + payload_length > length) return false;
  Response r;
  proto_detect::DetectResponse response;
  // A message that does not parse still decodes as success, with an empty Response that OnRecvData
  // then compares against the awaited id.
  if (response.ParseFromArray(data + kDetectHeadSize, static_cast<int>(message_length))) {
    r.request_id = response.request_id();
    r.detail = response.detail();
    r.payload.assign(reinterpret_cast<const char*>(data + kDetectHeadSize + message_length),
                     payload_length);
  }
  *out = std::move(r);
  return true;
}

}  // namespace QCNetDetectPacket

void QCNetDetector::SetPayloads(const std::vector<VexoDetectPayload>& payloads) {
  payloads_.assign(payloads.begin(), payloads.end());
}

bool QCNetDetector::BuildNext() {
  if (payloads_.empty()) return false;
  // A fresh id for each request; it replaces the awaited one even when Encode then fails.
  awaited_ = QCUtility::MakeRequestId();
  std::string packet;
  // On an encoding failure the payload stays queued and false is returned, which the TCP and UDP
  // callers treat as no payload left.
  if (!QCNetDetectPacket::Encode(payloads_.front(), identity_, awaited_, &packet)) return false;
  payloads_.pop_front();
  send_ += packet;
  return true;
}

size_t QCNetDetector::ConsumeSend(size_t n) {
  // n is clamped to the buffer size; the return value is what is still unsent.
  send_.erase(0, n < send_.size() ? n : send_.size());
  return send_.size();
}

QCNetDetector::RecvResult QCNetDetector::OnRecvData(const uint8_t* data, size_t length) {
  RecvResult result;
  if (data != nullptr && length > 0) recv_.append(reinterpret_cast<const char*>(data), length);
  if (recv_.size() < kDetectHeadSize) return result;
  const auto* head = reinterpret_cast<const uint8_t*>(recv_.data());
  // The head gives the whole packet's length: message 20 and payload 5 give kDetectHeadSize + 25
  // bytes. Until that many have arrived, the result is empty and nothing is consumed.
  const size_t packet_length = kDetectHeadSize + ReadBe16(head + 2) + ReadBe16(head + 4);
  if (recv_.size() < packet_length) return result;
  const std::string packet = recv_.substr(0, packet_length);
  // Only the first packet leaves the buffer; further bytes wait for the next call.
  recv_.erase(0, packet_length);
  QCNetDetectPacket::Response response;
  if (!QCNetDetectPacket::Decode(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                                 &response)) {
    ConnLogf(kConnLogError, "QCNetDetector", kTag, __LINE__, "decode recv data failed");
    result.code = kDetectNotResponse;
    return result;
  }
  if (response.request_id != awaited_) {
    ConnLogf(kConnLogError, "QCNetDetector", kTag, __LINE__,
             "decode recv data ok but request not match. wait:%s, recv:%s", awaited_.c_str(),
             response.request_id.c_str());
    result.code = kDetectWrongRequest;
    return result;
  }
  result.matched = true;
  result.echo = std::move(response.payload);
  result.detail = std::move(response.detail);
  return result;
}

void QCNetDetector::Reset() {
  recv_.clear();
  send_.clear();
  awaited_.clear();
}

// The resolve branch takes the DNS module's first result. Otherwise the text goes through
// ResolveHost, every entry is logged at debug level and the first is taken. The outputs are
// written only on success.
bool QCNetDetector::GetAddressIP(bool resolve, const std::string& host, std::string* address,
                                 int* family) {
  if (resolve) {
    QCDNSResult dns = QCDNS::GetInstance()->Resolve(host, 2000, true);
    if (dns.ips.empty()) {
      ConnLogf(kConnLogError, "QCNetDetector", kTag, __LINE__, "GetAddressIP failed. dns is empty");
      return false;
    }
    *address = dns.ips[0].ip;
    *family = dns.ips[0].family;
    return true;
  }
  ResolvedAddressList list;
  vexo::strutf8 error;
  if (!ResolveHost(host.c_str(), &list, nullptr, &error) || list.count == 0) return false;
  for (uint32_t i = 0; i < list.count; ++i) {
    ConnLogf(kConnLogDebug, "QCNetDetector", kTag, __LINE__, "getaddrinfo:%s",
             list.entries[i].ip.data() ? list.entries[i].ip.data() : "");
  }
  *address = list.entries[0].ip.data() ? list.entries[0].ip.data() : "";
  *family = static_cast<int>(list.entries[0].family);
  return true;
}
