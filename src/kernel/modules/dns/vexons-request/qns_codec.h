// The name-service frame and the codec between the client's records and the
// protobuf messages of package proto_vexons that the frames carry.
//
// Frame (TCP and UDP alike, big-endian): start byte 0xAF, a reserved 0, the
// command (u16), the body length (u16), then the body: one serialized
// message. On TCP a frame is complete once head and body have arrived; on UDP
// one datagram is one frame.
//
// Stateless: any thread may call every function at once. Nothing throws.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_CODEC_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/modules/dns/vexons-request/qns_records.h"
#include "kernel/modules/net-agent/na_records.h"

inline constexpr uint8_t kQNSFrameStart = 0xAF;
inline constexpr size_t kQNSFrameHeadSize = 6;
// The largest request body an encoder writes; a larger request gives "".
inline constexpr size_t kQNSMaxRequestBody = 2058;

// Frame commands. Every answer command is its request command plus one;
// a redirect may answer any request.
enum QNSCommand : uint16_t {
  kQNSCmdGetEntrances = 1,
  kQNSCmdGetEntrancesAnswer = 2,
  kQNSCmdRedirect = 3,
  kQNSCmdResolveDomain = 6,
  kQNSCmdResolveDomainAnswer = 7,
  kQNSCmdGetDetectConfigAddr = 10,
  kQNSCmdGetDetectConfigAddrAnswer = 11,
  kQNSCmdGetNtpAddrs = 12,
  kQNSCmdGetNtpAddrsAnswer = 13,
  kQNSCmdAccesshubDispatch = 14,
  kQNSCmdAccesshubDispatchAnswer = 15,
  kQNSCmdGetVexoNSAddrs = 16,
  kQNSCmdGetVexoNSAddrsAnswer = 17,
};

namespace QNSCodec {

// The answer command of a request kind (0 for a value outside 0..5).
uint16_t AnswerCommand(QCQNSReqType kind);

// Reads a frame head: the command and the body length. False when fewer than
// 6 bytes are given (nothing is written then).
bool ReadHead(const uint8_t* data, size_t size, uint16_t* command, uint16_t* body_length);

// Encoders: the whole frame, or "" when the body would exceed
// kQNSMaxRequestBody or cannot be serialized. Every text and number of the
// head is sent as it is, also when empty or 0; the mode is sent as its
// environment word ("test", "online", "alpha", "" for any other mode).
// GetEntrances sends query_mask 1 for a non-zero first option byte plus 2
// for a non-zero second one.
std::string EncodeGetEntrances(const std::string& request_id, uint8_t option1, uint8_t option2,
                               const QCNAAppInfo& head);
std::string EncodeResolveDomain(const std::string& request_id, const std::string& domain,
                                const QCNAAppInfo& head);
std::string EncodeGetDetectConfigAddr(const std::string& request_id, const QCNAAppInfo& head);
std::string EncodeGetNtpAddrs(const std::string& request_id, const QCNAAppInfo& head);
// These two carry no device id.
std::string EncodeAccesshubDispatch(const std::string& request_id, const QCNAAppInfo& head);
std::string EncodeGetVexoNSAddrs(const std::string& request_id, const QCNAAppInfo& head);

// Decoders of one whole frame (the command is not looked at: the caller picks
// the decoder by it). Each first sets the record to kQNSDecodeError "Decode
// Error" and keeps that when the input is 6 bytes or shorter, declares more
// body than it holds, or its body does not parse; `request_id` is then left
// as it was. Otherwise the code is 0 with an empty message, or
// kQNSServerErrorBase + the server's code with the server's message, and
// `request_id` is the id the answer's data echoes ("" without data).
// DecodeEntrances and DecodeVexoNSAddrs copy the data only on success; the
// others copy it whatever the code. A null record is left alone.
//
// Lifetimes (ttl seconds) are clamped to what fits in i32 milliseconds.
// Server-list entries (tcp/udp with ipv4 then ipv6 texts) become one
// QCQNSAddress per text, in order; an entry without a member adds none.
void DecodeEntrances(const uint8_t* data, size_t size, std::string& request_id,
                     QNSEntrancesResult* result);
void DecodeResolveDomain(const uint8_t* data, size_t size, std::string& request_id,
                         QNSResolveResult* result);
void DecodeDetectConfigAddr(const uint8_t* data, size_t size, std::string& request_id,
                            QNSDetectConfigResult* result);
void DecodeNtpAddrs(const uint8_t* data, size_t size, std::string& request_id,
                    QNSNtpAddrsResult* result);
// rand, secret and the groups in order; with extra ports, one more
// "opt_ports" group pairing the hosts of all QUIC nodes, and separately of all
// multi-TCP nodes, with those ports (nodes without a host are left out).
void DecodeAccesshubDispatch(const uint8_t* data, size_t size, std::string& request_id,
                             QNSDispatchResult* result);
void DecodeVexoNSAddrs(const uint8_t* data, size_t size, std::string& request_id,
                       QNSServerAddrsResult* result);
// The servers a redirect names are appended to `addresses` (whatever the
// code).
void DecodeRedirect(const uint8_t* data, size_t size, std::string& request_id, QNSResultHead* head,
                    std::vector<QCQNSAddress>& addresses);

}  // namespace QNSCodec

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_CODEC_H_
