// QCQNSAddrMgr: which name-service servers a question goes to.
//
// Addresses come from three sources: 0 configured (the SDK's settings, later
// the init configuration), 1 the ips a local lookup of a configured
// name-service domain gave, 2 the name service's own list of its servers.
// They are ordered into groups; a question starts one attempt on every
// address of the current group at once:
//   - source 2: [U1], then [U2, T1], [U3, T2], ... (UDP entries U, TCP
//     entries T, in list order, pairs while both last);
//   - source 1: [R1 udp], then [Ri udp, Ri tcp] for every entry;
//   - source 0: [C1 udp, C2 udp], [C1 tcp, C2 tcp] (one entry: [C1 udp],
//     [C1 tcp]; entries after the second are not used).
// An address that answered with code 0 is preferred and asked alone until it
// fails; a failure of the preferred address, or of an address of the current
// group, moves on to the next group (after the last comes the first). Every
// update rebuilds the groups from group 0 without a preferred address.
//
// Thread rule: any thread; one mutex guards everything.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_ADDR_MGR_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_ADDR_MGR_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/modules/dns/vexons-request/qns_records.h"

class QCQNSAddrMgr {
 public:
  enum Source : int32_t { kConfigured = 0, kResolved = 1, kService = 2 };

  // Replaces the list of `source` (another value changes no list) and
  // rebuilds the groups.
  void UpdateAddresses(const std::vector<QCQNSAddress>& addresses, int32_t source);
  // The preferred address alone, else a copy of the current group; empty when
  // nothing is known.
  std::vector<QCQNSAddress> GetCurrentGroup();
  void ReportFailure(const QCQNSAddress& address);
  void ReportSuccess(const QCQNSAddress& address);

  // For tests: every group, and the index of the current one.
  std::vector<std::vector<QCQNSAddress>> Groups();
  uint32_t index();

 private:
  void Rebuild();
  void Advance();

  std::mutex mutex_;
  std::vector<std::vector<QCQNSAddress>> total_list_;
  uint32_t index_ = 0;
  QCQNSAddress preferred_;  // ip empty: none
  std::vector<QCQNSAddress> resolved_;
  std::vector<QCQNSAddress> configured_;
  std::vector<QCQNSAddress> service_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_QNS_ADDR_MGR_H_
