// Records of the HTTP module: the options of one request, the per-attempt
// statistics its completion receives, and the module's result codes.
//
// Plain values: no locking. The module fills them on its task thread "hc";
// the completion callback's thread owns them afterwards.
#ifndef VEXO_KERNEL_MODULES_HTTP_HTTP_RECORDS_H_
#define VEXO_KERNEL_MODULES_HTTP_HTTP_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/modules/dns/dns_records.h"
#include "kernel/modules/dns/http_context.h"

// Result codes written to HttpContext::httpCode.
enum QCHttpCode : uint32_t {
  kHttpOk = 0,
  kHttpNotRunning = 1100001,        // the module is not started
  kHttpNoFormPart = 1100002,        // multipart POST without any part
  kHttpFrequencyLimited = 1101001,  // refused by the frequency limit
  kHttpInvalidParam = 1102001,      // refused by a per-client operation
  kHttpNoDnsIp = 1102003,           // no address to pin, allowNoDnsIp not set
  kHttpCurlBase = 1200000,          // + the libcurl result of the last attempt
  kHttpStatusBase = 1300000,        // + an HTTP status other than 200
  // A request still pending when the module stops: libcurl's "aborted by
  // callback" in the transport family.
  kHttpCancelled = 1200042,
};

struct QCHttpRequestOptions {
  bool allowNoDnsIp = false;         // let libcurl resolve when no address is known
  bool lowPriority = false;          // queue attempts on "hc"'s low-priority list
  bool keepResponseHeaders = false;  // hand the header text over on status 200
  uint32_t maxRetryCount = 0;        // attempts in all, the first included; 0 and 1: one
};

// One attempt of a request.
struct QCHttpAttempt {
  std::string url;         // the transfer's effective URL (after redirects)
  uint64_t startTime = 0;  // wall-clock ms
  uint64_t endTime = 0;
  std::string ip;         // the address the attempt was pinned to; empty: none
  std::string primaryIp;  // the peer address libcurl reports, or ip
  double dnsTime = 0;     // seconds
  double connectTime = 0;
  double appConnectTime = 0;
  double preTransferTime = 0;
  double startTransferTime = 0;
  double totalTime = 0;
  double uploadSpeed = 0;  // bytes/s
  double downloadSpeed = 0;
  double uploadBytes = 0;
  double downloadBytes = 0;
  double uploadContentLenth = 0;
  double downloadContentLenth = 0;
  std::string localIp;
  uint16_t localPort = 0;
  uint32_t curlCode = 0;
  uint32_t statusCode = 0;  // 0 when the transfer failed
  bool forceNewConnection = false;
};

struct QCHttpStatistics {
  std::string url;  // as the first attempt was given it
  std::vector<QCHttpAttempt> attempts;
  std::vector<QCDNSResult> dnsResults;  // in the order the attempts took them
};

#endif  // VEXO_KERNEL_MODULES_HTTP_HTTP_RECORDS_H_
