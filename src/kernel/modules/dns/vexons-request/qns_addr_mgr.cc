/*
 * Keeps the three source lists, the groups built from them, the current group index and a
 * preferred address. UpdateAddresses replaces one list, and Rebuild then makes every group again
 * in the order service, resolved, configured, resetting the index and the preference. Lookups and
 * failure or success reports then move through those groups. Each public call takes the single
 * mutex; Rebuild and Advance expect it already held.
 */
#include "kernel/modules/dns/vexons-request/qns_addr_mgr.h"

#include "kernel/modules/dns/vexons-request/dns_log.h"

namespace {

constexpr const char kClass[] = "QCQNSAddrMgr";

// Copies an address with its transport replaced, so one resolved or configured entry can appear as
// both UDP and TCP.
QCQNSAddress Over(const QCQNSAddress& a, int32_t transport) {
  QCQNSAddress copy = a;
  copy.transport = transport;
  return copy;
}

}  // namespace

void QCQNSAddrMgr::UpdateAddresses(const std::vector<QCQNSAddress>& addresses, int32_t source) {
  DNS_LOG(kVexoLogInfo, kClass, "source:%d, addresses count:%lu", source,
          static_cast<unsigned long>(addresses.size()));
  std::lock_guard<std::mutex> g(mutex_);
  switch (source) {
    case kConfigured:
      configured_ = addresses;
      break;
    case kResolved:
      resolved_ = addresses;
      break;
    case kService:
      service_ = addresses;
      break;
    default:
      break;
  }
  Rebuild();
}

void QCQNSAddrMgr::Rebuild() {
  total_list_.clear();
  index_ = 0;
  preferred_ = QCQNSAddress{};

  std::vector<QCQNSAddress> udp;
  std::vector<QCQNSAddress> tcp;
  for (const QCQNSAddress& a : service_) {
    if (a.transport == kQNSTransportUdp) udp.push_back(a);
    if (a.transport == kQNSTransportTcp) tcp.push_back(a);
  }
  if (!udp.empty()) total_list_.push_back({udp[0]});
  // With U1..U3 and T1..T3 this gives [U1], [U2,T1], [U3,T2]; T3 has no partner and is left out.
  // With no UDP entries, no service group is made at all.
  for (size_t i = 1; i < udp.size() && i - 1 < tcp.size(); ++i) {
    total_list_.push_back({udp[i], tcp[i - 1]});
  }

  if (!resolved_.empty()) {
    // The first resolved entry appears twice. With R1 and R2 the groups are [R1 udp], [R1 udp, R1
    // tcp], [R2 udp, R2 tcp].
    total_list_.push_back({Over(resolved_[0], kQNSTransportUdp)});
    for (const QCQNSAddress& r : resolved_) {
      total_list_.push_back({Over(r, kQNSTransportUdp), Over(r, kQNSTransportTcp)});
    }
  }

  if (configured_.size() == 1) {
    total_list_.push_back({Over(configured_[0], kQNSTransportUdp)});
    total_list_.push_back({Over(configured_[0], kQNSTransportTcp)});
  } else if (configured_.size() >= 2) {
    total_list_.push_back(
        {Over(configured_[0], kQNSTransportUdp), Over(configured_[1], kQNSTransportUdp)});
    total_list_.push_back(
        {Over(configured_[0], kQNSTransportTcp), Over(configured_[1], kQNSTransportTcp)});
  }
  if (!configured_.empty()) {
    DNS_LOG(kVexoLogInfo, kClass, "total count:%lu",
            static_cast<unsigned long>(total_list_.size()));
  }
}

std::vector<QCQNSAddress> QCQNSAddrMgr::GetCurrentGroup() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!preferred_.ip.empty()) return {preferred_};
  if (total_list_.empty()) return {};
  // An index past the last group is reset to 0 here.
  if (index_ >= total_list_.size()) index_ = 0;
  return total_list_[index_];
}

void QCQNSAddrMgr::Advance() {
  // Wraps around: with 3 groups, index 2 goes to 0.
  index_ = total_list_.empty() ? 0 : static_cast<uint32_t>((index_ + 1) % total_list_.size());
}

void QCQNSAddrMgr::ReportFailure(const QCQNSAddress& address) {
  std::lock_guard<std::mutex> g(mutex_);
  DNS_LOG(kVexoLogInfo, kClass, "address:%s, index:%u, totalList size:%lu", address.ip.c_str(),
          index_, static_cast<unsigned long>(total_list_.size()));
  // A failure counts only for the preferred address, matched by ip alone, or for a member of the
  // current group, matched by ip and transport. Any other address, such as a late report about an
  // earlier group, leaves the index where it is.
  if (!preferred_.ip.empty() && address.ip == preferred_.ip) {
    preferred_ = QCQNSAddress{};
    Advance();
  } else if (index_ < total_list_.size()) {
    for (const QCQNSAddress& a : total_list_[index_]) {
      if (a.ip == address.ip && a.transport == address.transport) {
        Advance();
        break;
      }
    }
  }
  DNS_LOG(kVexoLogInfo, kClass, "next index:%d", static_cast<int>(index_));
}

void QCQNSAddrMgr::ReportSuccess(const QCQNSAddress& address) {
  std::lock_guard<std::mutex> g(mutex_);
  DNS_LOG(kVexoLogInfo, kClass, "address:%s", address.ip.c_str());
  // Any success replaces the preference, even one outside the current group; GetCurrentGroup then
  // returns that address alone.
  preferred_ = address;
}

std::vector<std::vector<QCQNSAddress>> QCQNSAddrMgr::Groups() {
  std::lock_guard<std::mutex> g(mutex_);
  return total_list_;
}

uint32_t QCQNSAddrMgr::index() {
  std::lock_guard<std::mutex> g(mutex_);
  return index_;
}
