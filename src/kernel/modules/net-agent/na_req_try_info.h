// The record of one attempt of a request over the net agent's link (an HTTP
// request, or a proxy stream's wait for its stream), as the SDK reports it
// (sub-event "netagent_request"). Times are wall-clock ms since 1970.
//
// A plain value: no locking; it belongs to the thread that holds it (the
// agent's task "ag" while the request runs).
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_REQ_TRY_INFO_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_REQ_TRY_INFO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QCNAReqTryInfo {
  uint64_t beginTime = 0;      // "event_time"
  uint64_t endTime = 0;        // 0 while running; "time_consumed" = end - begin
  int error = 0;               // "error"
  uint64_t dispatchBegin = 0;  // "disp_time_consumed" = end - begin
  uint64_t dispatchEnd = 0;
  uint64_t connectBegin = 0;  // "conn_time_consumed" = end - begin
  uint64_t connectEnd = 0;
  uint64_t connectId = 0;  // "connect_id": the link's id
  std::string ip;          // "ip": the link's access-hub node
  int port = 0;            // "port"
  std::string requestId;   // "na_req_id"
  uint64_t sendTime = 0;   // "send_data_time"
  uint64_t recvTime = 0;   // "recv_data_time"
};
using QCNAReqTryList = std::vector<QCNAReqTryInfo>;

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_REQ_TRY_INFO_H_
