// QCHttpClient: one libcurl easy handle for one attempt of one HTTP request.
//
// The HTTP module (http_impl.h) makes a client per attempt on "hc", hands it
// to the request's build function, adds its handle to the module's multi
// handle, reads its results when the transfer ends and drops it with the next
// attempt or the completion. The client fixes the options every request
// shares (connect time-out 3000 ms, at most 10 redirects kept on https when
// the request was https, TLS peer and host verification, no proxy, a
// transfer slower than 1 byte/s for 10 s ends), gathers response headers and
// body in memory, buffers libcurl's informational lines (64 records) for a
// replay when the attempt fails, verifies TLS peers against the module's
// root certificates at the module's check time, can be pinned to one address
// (CURLOPT_CONNECT_TO) and ties its socket to the "hc" event set through a
// QCHttpSocket.
//
// Thread rule: made, used and destroyed on "hc" (the thread whose event set
// it is given); libcurl's callbacks run there inside the multi handle's
// calls. Checked with VEXO_DCHECK_RUN_ON.
#ifndef VEXO_KERNEL_MODULES_HTTP_HTTP_CLIENT_H_
#define VEXO_KERNEL_MODULES_HTTP_HTTP_CLIENT_H_

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/modules/http/http_socket.h"
#include "platform/thread_check.h"

namespace qlogger {
class logbuffer;
}
struct x509_store_st;

class QCHttpClient;

// What the clients report to the module.
class QCHttpClientListener {
 public:
  virtual ~QCHttpClientListener() = default;
  virtual void OnProgress(QCHttpClient*, double /*dl_total*/, double /*dl_now*/,
                          double /*ul_total*/, double /*ul_now*/) {}
  virtual void OnSocketWritable(CURL* easy, vexosocket_t socket) = 0;
  virtual void OnSocketReadable(CURL* easy, vexosocket_t socket) = 0;
  // The socket failed under the transfer.
  virtual void OnSocketError(CURL* easy, vexosocket_t socket) = 0;
};

class QCHttpClient : public QCHttpSocketSink {
 public:
  // The trusted roots: the parsed store to verify against (null: the TLS
  // library's own store; reference counted by the TLS library), and their
  // PEM text into `pem` when not null.
  using RootStoreProvider = std::function<x509_store_st*(std::string* pem)>;
  // The certificate check time, seconds since 1970; 0: dates not checked.
  using CheckTimeProvider = std::function<uint64_t()>;

  // Made on "hc": its socket registers with that thread's event set.
  explicit QCHttpClient(bool force_new);
  ~QCHttpClient() override;
  QCHttpClient(const QCHttpClient&) = delete;
  QCHttpClient& operator=(const QCHttpClient&) = delete;

  CURL* easy() const { return easy_; }
  void SetListener(QCHttpClientListener* listener) { listener_ = listener; }
  void SetProviders(RootStoreProvider roots, CheckTimeProvider check_time) {
    roots_ = std::move(roots);
    check_time_ = std::move(check_time);
  }
  bool force_new() const { return force_new_; }

  // Request set-up (the module's per-client operations).
  void AddHeader(const char* line);
  void SetContentType(const char* type);
  void SetUserAgent(const std::string& agent);
  void SetMaxSendSpeed(int32_t bytes_per_second);
  void SetVerifyPeer(bool on);
  void SetVerifyHost(bool on);
  void SetConnectTimeout(uint32_t ms);
  // Every host and port of the transfer connects to ip:port (family 23:
  // IPv6, bracketed).
  void SetConnectTo(const std::string& ip, int32_t family, uint16_t port);
  void AddFormData(const std::string& name, const std::string& data);
  void AddFormFile(const std::string& name, const std::string& remote_name,
                   const std::string& path);
  bool HasFormParts() const { return mime_ != nullptr && parts_ > 0; }
  // 0; the URL is set when not empty.
  uint32_t SetUrl(const std::string& url);
  // 1102001 empty URL, 1100002 no multipart part; else 0.
  uint32_t SetPostUrl(const std::string& url);
  // 1102001 for no body; else a POST of the bytes with the header lines and
  // the content-type line; 0.
  uint32_t SetPostBody(const std::string& url, const char* body, uint32_t size);

  // Transfer loop.
  void Reset();
  // Attaches `socket` (unwatching the old one first when it differs).
  void SetSocket(vexosocket_t socket);
  // 2 read, 4 write (one-shot, read kept), 6 both; false when the socket
  // cannot be registered.
  bool Watch(int mask);
  void Unwatch();

  // Results.
  std::string GetEffectiveUrl() const;
  std::string GetPrimaryIp() const;
  std::string GetLocalIp() const;
  const std::string& GetPinnedIp() const { return pinned_ip_; }
  uint16_t GetPinnedPort() const { return pinned_port_; }
  long GetResponseCode() const;
  const std::string& response_headers() const { return headers_; }
  const std::string& response_body() const { return body_; }
  std::shared_ptr<qlogger::logbuffer> GetLogBuffer() const { return log_buffer_; }
  void ClearLogBuffer();

  // QCHttpSocketSink.
  void OnRead(vexosocket_t socket, vexosocket_t reported, int event) override;
  void OnWrite(vexosocket_t socket, vexosocket_t reported, int event) override;
  void OnTimeout(vexosocket_t, vexosocket_t, int) override {}
  void OnError(vexosocket_t socket, vexosocket_t reported, int event) override;

  const vexo::platform::ThreadChecker& thread() const { return thread_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnXferInfo(void* self, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
                        curl_off_t ul_now);
  static int OnDebugText(CURL* easy, curl_infotype type, char* text, size_t size, void* self);
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);
  bool EnsureMime();
  void SetUrlAndRedirects(const std::string& url);

  CURL* easy_;
  QCHttpClientListener* listener_ = nullptr;
  std::string headers_;
  std::string body_;
  curl_slist* connect_to_ = nullptr;
  std::string pinned_ip_;
  uint16_t pinned_port_ = 0;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  int parts_ = 0;
  std::string content_type_;  // the Content-Type header line
  QCHttpSocket socket_bridge_;
  vexosocket_t current_socket_ = kVexoInvalidSocket;
  bool force_new_;
  std::shared_ptr<qlogger::logbuffer> log_buffer_;
  RootStoreProvider roots_;
  CheckTimeProvider check_time_;
  vexo::platform::ThreadChecker thread_{vexo::platform::ThreadChecker::Bind::kCurrentThread};
};

inline bool VexoRunsOnCurrentThread(const QCHttpClient* client) {
  return client->thread().IsCurrent();
}

#endif  // VEXO_KERNEL_MODULES_HTTP_HTTP_CLIENT_H_
