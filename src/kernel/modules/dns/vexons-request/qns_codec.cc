/*
 * Encodes name-service questions as framed protobuf messages and decodes framed answers into
 * result records. Each request gets the shared head fields (request id, app id, business type,
 * environment) plus its own fields. Frame then puts in front a head carrying a start byte, a zero
 * byte, and the command and body length as high-byte-first 16-bit values. Decoders read that head,
 * bound the body by the data size, parse it, map the envelope code to a result code, and copy the
 * payload. Server and service lists become one address entry per IPv4 or IPv6 text.
 */
#include "kernel/modules/dns/vexons-request/qns_codec.h"

#include <algorithm>
#include <climits>

#include "base/net/conn_utility.h"
#include "kernel/modules/dns/vexons-request/protocol/vexons.pb.h"
#include "kernel/modules/net-agent/na_uti.h"

// Gives the text for local failure codes; any other code, including server errors, gives "Unknown
// Error".
const char* QNSErrorText(int32_t code) {
  switch (code) {
    case kQNSDecodeError:
      return "Decode Error";
    case kQNSRequestIdMismatch:
      return "RequestId don't match";
    case kQNSEmptyRedirect:
      return "Empty Redirect IP";
    case kQNSTimeout:
      return "request timeout";
    case kQNSConnectFailed:
      return "connect timeout";
    default:
      return "Unknown Error";
  }
}

namespace QNSCodec {
namespace {

using google::protobuf::RepeatedPtrField;

template <typename Request>
void FillHead(Request& request, const std::string& request_id, const QCNAAppInfo& head) {
  request.set_request_id(request_id);
  request.set_app_id(head.appID);
  request.set_biz_type(static_cast<uint32_t>(head.bizType));
  request.set_env(QCUtility::GetEnvName(head.mode));
}

// The head and the serialized request in one frame, built in a buffer of the
// largest frame size.
std::string Frame(uint16_t command, const google::protobuf::MessageLite& request) {
  // The buffer is on the stack; a body larger than kQNSMaxRequestBody gives an empty string
  // instead of a frame.
  uint8_t buffer[kQNSFrameHeadSize + kQNSMaxRequestBody];
  const size_t body = request.ByteSizeLong();
  if (body > kQNSMaxRequestBody) return std::string();
  buffer[0] = kQNSFrameStart;
  buffer[1] = 0;
  // Both 16-bit values are written high byte first, matching what ReadHead reads.
  buffer[2] = static_cast<uint8_t>(command >> 8);
  buffer[3] = static_cast<uint8_t>(command);
  buffer[4] = static_cast<uint8_t>(body >> 8);
  buffer[5] = static_cast<uint8_t>(body);
  // Relies on ByteSizeLong above having cached the sizes; if the serialized length differs from
  // body, an empty string is returned.
  uint8_t* end = request.SerializeWithCachedSizesToArray(buffer + kQNSFrameHeadSize);
  if (end != buffer + kQNSFrameHeadSize + body) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer), kQNSFrameHeadSize + body);
}

// Sets the result head from the envelope's code and message.
template <typename Answer>
void SetServerResult(const Answer& answer, QNSResultHead& head) {
  if (answer.code() == 0) {
    head.code = kQNSOk;
    head.message.clear();
    return;
  }
  // The sum wraps rather than overflows; a server code that would cancel the
  // base out still reads as a server error.
  int32_t code = static_cast<int32_t>(static_cast<uint32_t>(kQNSServerErrorBase) +
                                      static_cast<uint32_t>(answer.code()));
  head.code = code != kQNSOk ? code : kQNSServerErrorBase;
  head.message = answer.message();
}

// The common decoding steps: the record starts as a decoding failure; a
// whole frame whose body parses gives the server's result. False when
// nothing could be decoded.
template <typename Answer>
bool Decode(const uint8_t* data, size_t size, Answer& answer, QNSResultHead& head) {
  head.code = kQNSDecodeError;
  head.message = QNSErrorText(kQNSDecodeError);
  uint16_t command = 0;
  uint16_t body = 0;
  // The size must exceed the head, so a frame with an empty body is rejected; only the body length
  // from the head is used here.
  if (data == nullptr || size <= kQNSFrameHeadSize || !ReadHead(data, size, &command, &body)) {
    return false;
  }
  // Bytes after the declared body are ignored; a declared body longer than the data keeps the
  // decoding failure.
  if (kQNSFrameHeadSize + body > size) return false;
  if (!answer.ParseFromArray(data + kQNSFrameHeadSize, body)) return false;
  SetServerResult(answer, head);
  return true;
}

// A lifetime in seconds as milliseconds, clamped to what i32 holds.
int32_t TtlMs(int32_t ttl_seconds) {
  // For example, 3600 s gives 3600000 ms, and 3000000 s is clamped to 2147483 s, giving 2147483000
  // ms, which still fits in i32.
  constexpr int32_t kLimit = INT32_MAX / 1000;
  return std::clamp(ttl_seconds, -kLimit, kLimit) * 1000;
}

template <typename Addr>
void AppendIps(const Addr& addr, std::vector<QCIPAddress>& ips) {
  // IPv4 texts are tagged 2 and IPv6 texts 23, with IPv4 entries first; existing entries stay.
  for (const std::string& ip : addr.ipv4()) ips.push_back(QCIPAddress{ip, 2});
  for (const std::string& ip : addr.ipv6()) ips.push_back(QCIPAddress{ip, 23});
}

template <typename Addr>
void AppendServer(const Addr& addr, int32_t transport, std::vector<QCQNSAddress>& out) {
  const int32_t port = static_cast<int32_t>(addr.port());
  // Adds one address per ip, all sharing the entry's port and the given transport.
  for (const std::string& ip : addr.ipv4()) out.push_back(QCQNSAddress{transport, ip, 2, port});
  for (const std::string& ip : addr.ipv6()) out.push_back(QCQNSAddress{transport, ip, 23, port});
}

void AppendServers(const RepeatedPtrField<proto_vexons::VexoNSAddr>& list,
                   std::vector<QCQNSAddress>& out) {
  for (const proto_vexons::VexoNSAddr& entry : list) {
    // An entry with both a tcp and a udp side adds only its tcp side; one with neither adds
    // nothing.
    if (entry.has_tcp()) {
      AppendServer(entry.tcp(), kQNSTransportTcp, out);
    } else if (entry.has_udp()) {
      AppendServer(entry.udp(), kQNSTransportUdp, out);
    }
  }
}

template <typename Addr>
void SetService(const Addr& addr, QNSServiceAddr& out) {
  out.port = static_cast<int32_t>(addr.port());
  out.host = addr.domain();
  AppendIps(addr, out.ips);
}

// Entries of a kind without an output are skipped; several entries of one
// kind add up their addresses and the last one's host and port remain.
void AppendServices(const RepeatedPtrField<proto_vexons::ServiceAddr>& list, QNSServiceAddr* http,
                    QNSServiceAddr* https, QNSServiceAddr* quic) {
  for (const proto_vexons::ServiceAddr& entry : list) {
    if (entry.has_http()) {
      if (http != nullptr) SetService(entry.http(), *http);
    } else if (entry.has_https()) {
      if (https != nullptr) SetService(entry.https(), *https);
    } else if (entry.has_quic()) {
      // Quic entries carry no host; only port and ips are set.
      if (quic != nullptr) {
        quic->port = static_cast<int32_t>(entry.quic().port());
        AppendIps(entry.quic(), quic->ips);
      }
    }
  }
}

}  // namespace

// Maps a request kind to the command its answer carries; a kind not listed gives 0.
uint16_t AnswerCommand(QCQNSReqType kind) {
  switch (kind) {
    case kQNSReqEntrances:
      return kQNSCmdGetEntrancesAnswer;
    case kQNSReqResolveDomain:
      return kQNSCmdResolveDomainAnswer;
    case kQNSReqDetectConfig:
      return kQNSCmdGetDetectConfigAddrAnswer;
    case kQNSReqNtpAddrs:
      return kQNSCmdGetNtpAddrsAnswer;
    case kQNSReqDispatch:
      return kQNSCmdAccesshubDispatchAnswer;
    case kQNSReqServerAddrs:
      return kQNSCmdGetVexoNSAddrsAnswer;
  }
  return 0;
}

bool ReadHead(const uint8_t* data, size_t size, uint16_t* command, uint16_t* body_length) {
  // The command comes from bytes 2 and 3 and the body length from bytes 4 and 5, high byte first;
  // bytes 0 and 1 are not read.
  if (data == nullptr || size < kQNSFrameHeadSize) return false;
  *command = static_cast<uint16_t>((data[2] << 8) | data[3]);
  *body_length = static_cast<uint16_t>((data[4] << 8) | data[5]);
  return true;
}

std::string EncodeGetEntrances(const std::string& request_id, uint8_t option1, uint8_t option2,
                               const QCNAAppInfo& head) {
  proto_vexons::GetEntrancesRequest request;
  FillHead(request, request_id, head);
  // The mask adds 1 for a non-zero option1 and 2 for a non-zero option2, so both set gives 3 and
  // only option2 gives 2.
  request.set_query_mask((option1 != 0 ? 1u : 0u) + (option2 != 0 ? 2u : 0u));
  request.set_user_id(head.userID);
  request.set_device_id(head.deviceID);
  return Frame(kQNSCmdGetEntrances, request);
}

std::string EncodeResolveDomain(const std::string& request_id, const std::string& domain,
                                const QCNAAppInfo& head) {
  proto_vexons::ResolveDomainRequest request;
  FillHead(request, request_id, head);
  request.set_domain(domain);
  request.set_user_id(head.userID);
  request.set_device_id(head.deviceID);
  return Frame(kQNSCmdResolveDomain, request);
}

std::string EncodeGetDetectConfigAddr(const std::string& request_id, const QCNAAppInfo& head) {
  proto_vexons::GetDetectConfigAddrRequest request;
  FillHead(request, request_id, head);
  request.set_user_id(head.userID);
  request.set_device_id(head.deviceID);
  return Frame(kQNSCmdGetDetectConfigAddr, request);
}

std::string EncodeGetNtpAddrs(const std::string& request_id, const QCNAAppInfo& head) {
  proto_vexons::GetNtpAddrsRequest request;
  FillHead(request, request_id, head);
  request.set_user_id(head.userID);
  request.set_device_id(head.deviceID);
  return Frame(kQNSCmdGetNtpAddrs, request);
}

std::string EncodeAccesshubDispatch(const std::string& request_id, const QCNAAppInfo& head) {
  proto_vexons::AccesshubDispatchRequest request;
  FillHead(request, request_id, head);
  // This request carries the user id but no device id, as does the server-list request.
  request.set_user_id(head.userID);
  return Frame(kQNSCmdAccesshubDispatch, request);
}

std::string EncodeGetVexoNSAddrs(const std::string& request_id, const QCNAAppInfo& head) {
  proto_vexons::GetVexoNSAddrsRequest request;
  FillHead(request, request_id, head);
  request.set_user_id(head.userID);
  return Frame(kQNSCmdGetVexoNSAddrs, request);
}

void DecodeEntrances(const uint8_t* data, size_t size, std::string& request_id,
                     QNSEntrancesResult* result) {
  if (result == nullptr) return;
  proto_vexons::GetEntrancesResponse answer;
  // The payload is copied only when the server code is kQNSOk; on any failure request_id is left
  // as the caller passed it.
  if (!Decode(data, size, answer, *result) || result->code != kQNSOk) return;
  const proto_vexons::GetEntrancesResponseData& d = answer.data();
  request_id = d.request_id();
  result->strategy = d.strategy();
  AppendServers(d.ns_addrs(), result->nsAddrs);
  // The service list ignores quic entries; the dispatch list keeps them.
  AppendServices(d.service_addrs(), &result->serviceHttp, &result->serviceHttps, nullptr);
  AppendServices(d.dispatch_addrs(), &result->dispatchHttp, &result->dispatchHttps,
                 &result->dispatchQuic);
  result->serviceTtlMs = TtlMs(d.ttl());
  result->serverTime = d.server_time();
}

void DecodeResolveDomain(const uint8_t* data, size_t size, std::string& request_id,
                         QNSResolveResult* result) {
  if (result == nullptr) return;
  proto_vexons::ResolveDomainResponse answer;
  // Unlike the entrances answer, the payload is read whenever the frame parsed, even when the
  // server code is an error.
  if (!Decode(data, size, answer, *result)) return;
  const proto_vexons::ResolveDomainResponseData& d = answer.data();
  request_id = d.request_id();
  // Appends, so ips already in the record stay.
  AppendIps(d, result->address.ips);
  result->ttlMs = TtlMs(d.ttl());
}

void DecodeDetectConfigAddr(const uint8_t* data, size_t size, std::string& request_id,
                            QNSDetectConfigResult* result) {
  if (result == nullptr) return;
  proto_vexons::GetDetectConfigAddrResponse answer;
  if (!Decode(data, size, answer, *result)) return;
  request_id = answer.data().request_id();
  result->detectUrl = answer.data().detect_url();
}

void DecodeNtpAddrs(const uint8_t* data, size_t size, std::string& request_id,
                    QNSNtpAddrsResult* result) {
  if (result == nullptr) return;
  proto_vexons::GetNtpAddrsResponse answer;
  if (!Decode(data, size, answer, *result)) return;
  request_id = answer.data().request_id();
  // Replaces any ntp addresses already in the record.
  result->ntpAddrs.assign(answer.data().ntp_addrs().begin(), answer.data().ntp_addrs().end());
}

void DecodeAccesshubDispatch(const uint8_t* data, size_t size, std::string& request_id,
                             QNSDispatchResult* result) {
  if (result == nullptr) return;
  proto_vexons::AccesshubDispatchResponse answer;
  if (!Decode(data, size, answer, *result)) return;
  const proto_vexons::AccesshubDispatchResponseData& d = answer.data();
  request_id = d.request_id();
  result->info.rand = d.rand();
  result->info.secret = d.secret();
  for (const proto_vexons::AccesshubDispatchGroup& g : d.groups()) {
    QCNADispatchGroup group;
    group.group = g.group();
    group.quic_nodes.assign(g.quic_nodes().begin(), g.quic_nodes().end());
    group.mtcp_nodes.assign(g.mtcp_nodes().begin(), g.mtcp_nodes().end());
    // Groups are appended after any already in the record, in answer order.
    result->info.groups.push_back(std::move(group));
  }
  QCNAUti::AppendOptPortsGroup(result->info,
                               std::vector<uint32_t>(d.opt_ports().begin(), d.opt_ports().end()));
}

void DecodeVexoNSAddrs(const uint8_t* data, size_t size, std::string& request_id,
                       QNSServerAddrsResult* result) {
  if (result == nullptr) return;
  proto_vexons::GetVexonsAddrsResponse answer;
  // As with entrances, the server list is appended only for code kQNSOk.
  if (!Decode(data, size, answer, *result) || result->code != kQNSOk) return;
  request_id = answer.data().request_id();
  AppendServers(answer.data().ns_addrs(), result->nsAddrs);
}

void DecodeRedirect(const uint8_t* data, size_t size, std::string& request_id, QNSResultHead* head,
                    std::vector<QCQNSAddress>& addresses) {
  if (head == nullptr) return;
  proto_vexons::Redirect answer;
  // Addresses are appended whenever the frame parsed, whatever the server code; an empty list is
  // left for the caller to judge.
  if (!Decode(data, size, answer, *head)) return;
  request_id = answer.data().request_id();
  AppendServers(answer.data().ns_addrs(), addresses);
}

}  // namespace QNSCodec
