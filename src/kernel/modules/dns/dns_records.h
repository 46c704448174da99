// Records of the DNS module: the name-service parameters, the result of a
// resolve, the statistics of a local lookup and the results of the
// configuration requests.
//
// Plain values: no locking; each copy belongs to the thread that holds it.
#ifndef VEXO_KERNEL_MODULES_DNS_DNS_RECORDS_H_
#define VEXO_KERNEL_MODULES_DNS_DNS_RECORDS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/dns/vexons-request/qns_records.h"
#include "kernel/modules/net-agent/ip_address.h"
#include "kernel/modules/net-agent/na_records.h"

// What every name-service request carries.
struct QCVexoNSParams {
  uint32_t appId = 0;
  uint32_t bizType = 0;
  uint32_t env = 1;  // 0 test, 1 online, 2 alpha
  std::string userId;
  std::string deviceId;
};

// The same five fields as the name-service client's request head.
inline QCNAAppInfo ToAppInfo(const QCVexoNSParams& p) {
  QCNAAppInfo head;
  head.appID = p.appId;
  head.bizType = static_cast<int>(p.bizType);
  head.mode = static_cast<int>(p.env);
  head.userID = p.userId;
  head.deviceID = p.deviceId;
  return head;
}

// A domain record of the name service: its name (the record's host), its ips
// and its value (the record's port).
using QCQNSDomainRecord = QNSServiceAddr;

// Where an ip of a result came from (bit set).
enum QCDNSSource : int32_t { kDNSSourceLocal = 1, kDNSSourceVexoNS = 2 };

// How an ip fared when it was last used.
enum QCDNSIpState : int32_t {
  kDNSIpUntested = 0,
  kDNSIpReached = 1,
  kDNSIpUnreachable = 2,
  kDNSIpTlsFailed = 3,
};

// What a caller reports about an ip (QCDNS::UpdateIpState).
enum QCDNSIpReport : int32_t {
  kDNSReportNetworkFailure = 1,
  kDNSReportTlsFailure = 2,
  kDNSReportReached = 3,
};

struct QCDNSResultIp {
  std::string tag;      // the name-service record's name; empty for local-only ips
  int32_t sources = 0;  // QCDNSSource bits
  std::string ip;
  int32_t family = 2;  // 2 IPv4, 23 IPv6
  int32_t value = 0;   // the name-service record's value; 0 for local-only ips
  int32_t state = kDNSIpUntested;
};

// The answer of a resolve: at most 5 ips, the preferred first; connect to
// them in order. No ips: nothing was found in time. The times are wall-clock
// report fields.
struct QCDNSResult {
  std::string backupIp;
  std::string backupDomain;
  std::vector<QCDNSResultIp> ips;
  uint64_t startTime = 0;  // ms since 1970
  uint64_t endTime = 0;
  bool localFromCache = false;   // local ips served from the cache, no lookup
  bool vexonsFromCache = false;  // name-service ips served from the cache
  bool reachedFresh = false;     // the first ip was reached within the last 600 s
};
using QCDNSResultPtr = std::shared_ptr<QCDNSResult>;

// One local lookup. Wall-clock ms.
struct QCLocalDNSStat {
  uint64_t startTime = 0;
  uint64_t endTime = 0;
  std::string domain;
  std::vector<std::string> ips;
};

// Results of the configuration requests. Codes: 0 success; 1004001 no
// name-service server known; 1004002 no attempt could start; a transport or
// server failure (qns_records.h); or the kind's own code when no response
// came at all (1002001, 1003001, 1004002).
struct QCNetTraceConfigResult {
  int32_t code = 0;
  std::string config;
};
struct QCNtpServerConfigResult {
  int32_t code = 0;
  std::vector<std::string> servers;
};
struct QCNetAgentAddressResult {
  int32_t code = 0;
  std::string text;   // not filled here
  int32_t value = 0;  // not filled here
  QCNADispatchInfo info;
};

enum QCDNSConfigCode : int32_t {
  kDNSNetTraceNoResponse = 1002001,
  kDNSNtpNoResponse = 1003001,
  kDNSNetAgentNoResponse = 1004002,
};

using QCNetTraceConfigCallback = std::function<void(std::shared_ptr<QCNetTraceConfigResult>)>;
using QCNtpServerConfigCallback = std::function<void(std::shared_ptr<QCNtpServerConfigResult>)>;
using QCNetAgentAddressCallback = std::function<void(std::shared_ptr<QCNetAgentAddressResult>)>;

#endif  // VEXO_KERNEL_MODULES_DNS_DNS_RECORDS_H_
