// The answer record of one SDK HTTP request, handed to its completion
// callback by shared reference: by the HTTP client, or by the net agent when
// the request travels over the agent's link.
//
// A plain value: no locking; the completion callback's thread owns it.
#ifndef VEXO_KERNEL_MODULES_DNS_HTTP_CONTEXT_H_
#define VEXO_KERNEL_MODULES_DNS_HTTP_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/modules/net-agent/na_req_try_info.h"

// Per-attempt records of the HTTP client (its URL, attempts and DNS results).
struct QCHttpStatistics;

namespace VEXO::CONNECTION {

struct HttpContext {
  uint32_t requestId = 0;  // the request id (the net agent: its seq)
  uint32_t httpCode = 0;   // 0 success, otherwise the request's result code
  int32_t statusCode = 200;  // HTTP status of a final answer; 200 as constructed
  std::string text;
  std::shared_ptr<std::string> responseHeaders;  // status 200 with headers asked for
  std::shared_ptr<std::string> responseBody;     // status 200 only
  uint64_t startTime = 0;                        // wall-clock ms
  uint64_t finishTime = 0;                       // wall-clock ms
  std::shared_ptr<QCHttpStatistics> statistics;  // HTTP client only
  // The net agent's attempts, one entry each, in order; HTTP client: empty.
  std::shared_ptr<QCNAReqTryList> tries = std::make_shared<QCNAReqTryList>();
};

}  // namespace VEXO::CONNECTION

#endif  // VEXO_KERNEL_MODULES_DNS_HTTP_CONTEXT_H_
