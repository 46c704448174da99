// QCDNS: the process-wide DNS facade. It turns a domain into an ordered list
// of at most 5 ips (QCDNSResult): from the cache when it holds ips,
// otherwise through a lookup by the local resolver or the service's name
// service within the caller's time-out, by the configured strategy; the init
// service's (flexible) domain and its backup domain go through the init race.
// Every operation forwards to QCDNSImpl (dns_impl.h), whose header gives the
// paths, the locks and the threads.
//
// Thread rule: any thread may call every operation; Resolve and LocalResolve
// block their caller for their time budget on a cache miss; ResolveFromCache
// never blocks beyond the cache lock.
#ifndef VEXO_KERNEL_MODULES_DNS_QC_DNS_H_
#define VEXO_KERNEL_MODULES_DNS_QC_DNS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/modules/dns/dns_impl.h"

class QCDNS {
 public:
  // Made on first use and kept for the life of the process.
  static std::shared_ptr<QCDNS> GetInstance();
  virtual ~QCDNS() = default;

  // 0 (the module's start has no failing step).
  int Init() { return impl_->Init(); }
  bool Uninit() { return impl_->Uninit(); }

  QCDNSResult Resolve(const std::string& domain, uint32_t timeout_ms, bool https) {
    return impl_->Resolve(domain, timeout_ms, https);
  }
  QCDNSResult LocalResolve(const std::string& domain, uint32_t timeout_ms) {
    return impl_->LocalResolve(domain, timeout_ms);
  }
  // Cache only: true with Resolve's answer when the cache holds a fresh one
  // for it; false at once otherwise (nothing is started).
  bool ResolveFromCache(const std::string& domain, bool https, QCDNSResult* result) {
    return impl_->ResolveFromCache(domain, https, result);
  }
  bool ResolveAsync(const std::string& domain, QCDNSImpl::AsyncCallback callback) {
    return impl_->ResolveAsync(domain, std::move(callback));
  }
  void PreResolve(const std::string& domain) { impl_->PreResolve(domain); }
  // `type`: QCDNSIpReport.
  void UpdateIpState(const std::string& domain, const std::string& ip, bool https, int32_t type) {
    impl_->UpdateIpState(domain, ip, https, type);
  }

  void EnableRequest(bool enable) { impl_->EnableRequest(enable); }
  void EnableVexoNS(bool enable) { impl_->EnableVexoNS(enable); }
  // 0 local resolver first, other values name service first.
  void SetStrategy(int32_t strategy) { impl_->SetStrategy(strategy); }
  void SetFlexibleDomain(const std::string& domain) { impl_->SetFlexibleDomain(domain); }
  void SetBackupDomain(const std::string& domain, const std::string& backup_domain,
                       const std::string& ip) {
    impl_->SetBackupDomain(domain, backup_domain, ip);
  }
  void SetBackupIp(const std::string& domain, const std::string& ip) {
    impl_->SetBackupIp(domain, ip);
  }
  void SetVexoNSParams(const QCVexoNSParams& params) { impl_->SetVexoNSParams(params); }
  bool GetNetAgentAddressInfo(uint32_t timeout_ms, QCNetAgentAddressCallback callback) {
    return impl_->GetNetAgentAddressInfo(timeout_ms, std::move(callback));
  }
  bool GetNetworkTraceConfig(uint32_t timeout_ms, QCNetTraceConfigCallback callback) {
    return impl_->GetNetworkTraceConfig(timeout_ms, std::move(callback));
  }
  bool GetNtpServerConfig(uint32_t timeout_ms, QCNtpServerConfigCallback callback) {
    return impl_->GetNtpServerConfig(timeout_ms, std::move(callback));
  }
  void SetLocalDNSStatCallback(QCDNSRsoReq::LocalStatCallback callback) {
    impl_->SetLocalDNSStatCallback(std::move(callback));
  }
  void SetVexoNSInitStatCallback(QCDNSRsoReq::TraceCallback callback) {
    impl_->SetVexoNSInitStatCallback(std::move(callback));
  }
  void SetVexoNSResolveStatCallback(QCDNSRsoReq::TraceCallback callback) {
    impl_->SetVexoNSResolveStatCallback(std::move(callback));
  }
  void SetVexoNSAddressCallback(QCDNSRsoReq::AddressCallback callback) {
    impl_->SetVexoNSAddressCallback(std::move(callback));
  }
  void SetServerTimeCallback(QCDNSRsoReq::ServerTimeCallback callback) {
    impl_->SetServerTimeCallback(std::move(callback));
  }
  // Sources: 0 configured, 1 from a local lookup of the name service's
  // domain, 2 the name service's own list (QCQNSAddrMgr).
  void UpdateVexoNSAddress(const std::vector<QCQNSAddress>& addresses, int32_t source) {
    impl_->UpdateVexoNSAddress(addresses, source);
  }

  std::shared_ptr<QCDNSImpl> impl() const { return impl_; }

 private:
  QCDNS() : impl_(std::make_shared<QCDNSImpl>()) {}
  std::shared_ptr<QCDNSImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_QC_DNS_H_
