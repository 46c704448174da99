// Records of the name-service client: the request kinds, a server address,
// the decoded answer of each kind and the local result codes with their
// texts.
//
// Plain values: no locking; each copy belongs to the thread that holds it.
// A transport creates the answer record it delivers and keeps no reference
// to it afterwards.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_RECORDS_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/modules/net-agent/ip_address.h"
#include "kernel/modules/net-agent/na_records.h"

// The question one transport object carries, fixed when it is made.
enum QCQNSReqType : int32_t {
  kQNSReqEntrances = 0,      // GetEntrances, answer QNSEntrancesResult
  kQNSReqResolveDomain = 1,  // ResolveDomain, answer QNSResolveResult
  kQNSReqDetectConfig = 2,   // GetDetectConfigAddr, answer QNSDetectConfigResult
  kQNSReqNtpAddrs = 3,       // GetNtpAddrs, answer QNSNtpAddrsResult
  kQNSReqDispatch = 4,       // AccesshubDispatch, answer QNSDispatchResult
  kQNSReqServerAddrs = 5,    // GetVexoNSAddrs, answer QNSServerAddrsResult
};

// Transport of a name-service server address.
enum QNSTransport : int32_t {
  kQNSTransportTcp = 0,
  kQNSTransportUdp = 1,
};

// One name-service server address, as the address manager lists it and as
// a redirect carries it.
struct QCQNSAddress {
  int32_t transport = kQNSTransportTcp;  // QNSTransport; other values start nothing
  std::string ip;
  int32_t family = 2;  // 2 IPv4, 23 IPv6
  int32_t port = 0;
};

// Local result codes. Server errors are kQNSServerErrorBase plus the server's
// own non-zero code, with the server's message.
enum QNSResultCode : int32_t {
  kQNSOk = 0,
  kQNSDecodeError = 6100001,        // "Decode Error": nothing decodable in the answer
  kQNSRequestIdMismatch = 6100002,  // "RequestId don't match": never raised (answers are ignored)
  kQNSEmptyRedirect = 6100003,      // "Empty Redirect IP": a redirect without a usable address
  kQNSTimeout = 6100004,            // "request timeout": the request's deadline passed
  kQNSConnectFailed = 6100005,      // "connect timeout": TCP connect failed or timed out
  kQNSConnectionClosed = 6100006,   // "Unknown Error": TCP connection closed before the answer
  kQNSSendFailed = 7000003,         // "Unknown Error": a TCP send failed after the first one
  kQNSServerErrorBase = 6200000,
  // Made by the request classes themselves, not by a transport.
  kQNSNoServerAddress = 1004001,  // "no vexo ns address": no server to ask
  kQNSRequestError = 1004002,     // "request error": no attempt could start
};

// The text of a local code: the five named in QNSResultCode up to 6100005,
// "Unknown Error" for any other code.
const char* QNSErrorText(int32_t code);

// The first two fields of every answer record.
struct QNSResultHead {
  int32_t code = kQNSOk;  // QNSResultCode, or kQNSServerErrorBase + server code
  std::string message;    // empty on success
};

// One service entrance: a host (empty for QUIC), its addresses and a port.
struct QNSServiceAddr {
  std::string host;
  std::vector<QCIPAddress> ips;
  int32_t port = 0;
};

struct QNSEntrancesResult : QNSResultHead {
  int32_t strategy = 0;  // 0 local resolver first, other values name service first
  std::vector<QCQNSAddress> nsAddrs;
  QNSServiceAddr serviceHttp;
  QNSServiceAddr serviceHttps;
  QNSServiceAddr dispatchHttp;
  QNSServiceAddr dispatchHttps;
  QNSServiceAddr dispatchQuic;
  int32_t serviceTtlMs = 0;
  // The server's clock in seconds since 1970 (0: none). A value to hand on;
  // nothing here sets a clock from it.
  uint64_t serverTime = 0;
};

struct QNSResolveResult : QNSResultHead {
  QNSServiceAddr address;  // only `ips` is filled: IPv4 first, then IPv6
  int32_t ttlMs = 0;
};

struct QNSDetectConfigResult : QNSResultHead {
  std::string detectUrl;
};

struct QNSNtpAddrsResult : QNSResultHead {
  std::vector<std::string> ntpAddrs;
};

struct QNSDispatchResult : QNSResultHead {
  QCNADispatchInfo info;
};

struct QNSServerAddrsResult : QNSResultHead {
  std::vector<QCQNSAddress> nsAddrs;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_RECORDS_H_
