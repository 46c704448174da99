// Records of the TCP and UDP detectors: the application identity carried in
// each detect request, a payload to exchange, one exchange's sample, and the
// internal result record a detector fills and hands to its completion.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_RECORDS_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_RECORDS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VEXO::CONNECTION {

// The application identity of the connection library's requests.
struct VexoAppInfo {
  uint32_t appID = 0;
  int32_t bizType = 0;
  int32_t mode = 1;  // environment: 0 test, 1 online, 2 alpha
  std::string userID;
  std::string deviceID;
};

// One detect packet to exchange: `data` follows the request message and
// `arg` travels as its payload_arg.
struct VexoDetectPayload {
  std::string data;
  uint32_t arg = 0;
};

// One exchange.
struct VexoDetectSample {
  int32_t code = 0;        // 0 answered, 6100004 no answer within 2000 ms
  int64_t send_time = 0;   // ms since 1970
  int64_t recv_time = 0;   // ms since 1970; 0 without an answer
  std::string echo;        // the payload bytes of the response
};

}  // namespace VEXO::CONNECTION

// Result codes of the detectors.
enum QCNetDetectCode : int32_t {
  kDetectOk = 0,
  kDetectNoAddress = 1000404,       // the target gave no address
  kDetectRefused = 1001003,         // empty target or port 0; no UDP socket
  kDetectConnectFailed = 1001004,   // the TCP connection failed or could not start
  kDetectHttpRepeat = 1001005,      // HTTP detection skipped: the key is running
  kDetectHttpNotStarted = 1001006,  // the HTTP detector did not start
  kDetectSendFailed = 1001008,      // sending on the TCP connection failed
  kDetectUdpRepeat = 1001009,       // UDP detection skipped: the key is running
  kDetectTcpRepeat = 1001010,       // TCP detection skipped: the key is running
  kDetectNotResponse = 6100001,     // a received packet is not a detect response
  kDetectWrongRequest = 6100002,    // the response answers another request
  kDetectNoAnswer = 6100004,        // the last packet got no response within 2000 ms
  kDetectProbeTimeout = 6100005,    // a trace probe got no result within its step's time-out
  kDetectClosed = 6100006,          // the TCP connection was closed
  kDetectUnexpectedConnect = 7000001,  // connected while no attempt was pending
};

// The record a detector fills; shared with its completion.
struct QCNetDetectData {
  int32_t code = 0;
  uint32_t seq = 0;
  std::string ip;              // the target as given
  uint32_t port = 0;
  uint32_t connect_time = 0;   // TCP: ms from the connect call to its outcome
  int64_t begin = 0;           // ms since 1970
  int64_t end = 0;
  int64_t dns_begin = 0;
  int64_t dns_end = 0;
  std::vector<VEXO::CONNECTION::VexoDetectSample> samples;
};

using QCNetDetectCompletion = std::function<void(std::shared_ptr<QCNetDetectData>)>;

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_RECORDS_H_
