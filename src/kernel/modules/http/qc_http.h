// QCHttp: the connection library's one HTTP(S) client, a process-wide facade
// over the HTTP module (http_impl.h), made on first use and kept for the life
// of the process.
//
// A request is a build function and a completion (SendRequest). The build
// function runs on "hc" with a fresh transfer client, configures it through
// the per-client operations below and ends with HttpGet, HttpPost or HttpReq,
// returning that call's code (0 starts the transfer; any other value ends
// the request with that code). The completion receives the request's
// HttpContext once, on "hc"; it must not block and may send new requests.
//
// Thread rule: Init, Uninit, SendRequest, SendRequestWithId, SetCertTime,
// SetFrequentLimit and SetRootCert may be called from any thread (they post
// to "hc"); the per-client operations only from inside a build function, on
// "hc" (checked there with VEXO_DCHECK_RUN_ON).
#ifndef VEXO_KERNEL_MODULES_HTTP_QC_HTTP_H_
#define VEXO_KERNEL_MODULES_HTTP_QC_HTTP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/modules/http/http_impl.h"

class QCHttp {
 public:
  static std::shared_ptr<QCHttp> GetInstance();
  virtual ~QCHttp() = default;

  // Starts "hc" and follows the network monitor; 0 (also when running).
  int Init() { return impl_->Init(); }
  // Completes every pending request with kHttpCancelled, then stops "hc"
  // ("stop thread done. time comsumed:%llu").
  void Uninit() { impl_->Uninit(); }
  // The request id (never 0); 0 when not running or a function is empty.
  uint32_t SendRequest(QCHttpBuildFunction build, QCHttpCompletion completion,
                       const QCHttpRequestOptions& options) {
    return impl_->SendRequest(std::move(build), std::move(completion), options);
  }
  bool SendRequestWithId(uint32_t id, QCHttpBuildFunction build, QCHttpCompletion completion,
                         const QCHttpRequestOptions& options) {
    return impl_->SendRequestWithId(id, std::move(build), std::move(completion), options);
  }
  // A server time (seconds since 1970; 0: none): TLS validity dates are
  // judged at the local clock moved by its offset. An untrusted time never
  // replaces a trusted one.
  void SetCertTime(uint64_t server_time_s, bool trusted) {
    impl_->SetCertTime(server_time_s, trusted);
  }
  // Requests per URL (without query) per 60 s; 0: no limit; default 60.
  void SetFrequentLimit(uint32_t limit) { impl_->SetFrequentLimit(limit); }
  // PEM roots that TLS peers are verified against (instead of the system
  // store). 0 queued, 1100001 not running, 1102001 empty text.
  uint32_t SetRootCert(const std::string& pem) { return impl_->SetRootCert(pem); }

  // Per-client operations (inside a build function, on "hc").
  uint32_t AddHeader(std::shared_ptr<QCHttpClient> client, const std::string& line) {
    return impl_->AddHeader(client, line);
  }
  uint32_t SetContentType(std::shared_ptr<QCHttpClient> client, const std::string& type) {
    return impl_->SetContentType(client, type);
  }
  uint32_t SetUserAgent(std::shared_ptr<QCHttpClient> client, const std::string& agent) {
    return impl_->SetUserAgent(client, agent);
  }
  uint32_t SetMaxSendSpeed(std::shared_ptr<QCHttpClient> client, int32_t bytes_per_second) {
    return impl_->SetMaxSendSpeed(client, bytes_per_second);
  }
  uint32_t SetVerifyCert(std::shared_ptr<QCHttpClient> client, bool verify) {
    return impl_->SetVerifyCert(client, verify);
  }
  uint32_t AddFormData(std::shared_ptr<QCHttpClient> client, const std::string& name,
                       const std::string& data) {
    return impl_->AddFormData(client, name, data);
  }
  uint32_t AddFormFile(std::shared_ptr<QCHttpClient> client, const std::string& name,
                       const std::string& remote_name, const std::string& path) {
    return impl_->AddFormFile(client, name, remote_name, path);
  }
  uint32_t HttpGet(std::shared_ptr<QCHttpClient> client, const std::string& url) {
    return impl_->HttpGet(client, url);
  }
  uint32_t HttpPost(std::shared_ptr<QCHttpClient> client, const std::string& url) {
    return impl_->HttpPost(client, url);
  }
  uint32_t HttpReq(std::shared_ptr<QCHttpClient> client, const std::string& url,
                   const std::string& body) {
    return impl_->HttpReq(client, url, body);
  }

  std::shared_ptr<QCHttpImpl> impl() const { return impl_; }

 private:
  QCHttp() : impl_(std::make_shared<QCHttpImpl>()) {}
  std::shared_ptr<QCHttpImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_HTTP_QC_HTTP_H_
