/*
 * Wraps one libcurl easy handle for a single attempt. The constructor installs the shared options
 * and the static callbacks, and each callback gets this object back through its matching DATA
 * pointer. The set-up methods build a header list, a connect-to list and a MIME body; the handle
 * refers to these until the destructor frees them. During the transfer, header and body bytes
 * collect in headers_ and body_, and socket events from socket_bridge_ go to the listener together
 * with the easy handle. libcurl's informational text is buffered for a later replay. OnSslContext
 * puts in the module's root store and check time whenever libcurl builds a TLS context.
 */
#include "kernel/modules/http/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "base/common/qlogger/logbuffer.h"
#include "base/log/log_writer.h"
#include "base/net/conn_utility.h"
#include "base/strings/format_string.h"
#include "kernel/modules/http/http_records.h"

namespace {

constexpr char kModule[] = "QCHttpClient";
// The default header line that SetPostBody appends. SetContentType replaces it only when given a
// non-empty type.
constexpr char kDefaultContentType[] = "Content-Type:application/json; charset=utf-8";
constexpr size_t kLogBufferRecords = 64;

void Log(const char* tag, int level, int line, const std::string& text) {
  QCWriteLog(MakeLogTags(tag), level, kModule, line, text);
}

bool IsHttps(const std::string& url) { return url.rfind("https", 0) == 0; }

}  // namespace

QCHttpClient::QCHttpClient(bool force_new) : easy_(curl_easy_init()), force_new_(force_new) {
  // When curl_easy_init fails, easy_ stays null and no options are set. The socket bridge and the
  // content type are still set up.
  if (easy_ != nullptr) {
    if (force_new_) {
      Log("Config", kVexoLogInfo, __LINE__, "force new connection");
      curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    }
    // Every callback below is static and reaches this object through the pointer set on the line
    // after it, so the object must outlive the transfer.
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &QCHttpClient::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &QCHttpClient::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &QCHttpClient::OnXferInfo);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &QCHttpClient::OnDebugText);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &QCHttpClient::OnSslContext);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_AUTOREFERER, 1L);
    // This option works together with the next one: a transfer that averages less than 1 byte per
    // second over 10 seconds is aborted.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    // An empty proxy string turns off every proxy, including any named by environment variables.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    // Progress reporting must be on, or libcurl never calls OnXferInfo.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl calls the debug function only in verbose mode, so OnDebugText depends on this
    // setting.
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  }
  socket_bridge_.SetSink(this);
  content_type_ = kDefaultContentType;
}

// Unwatch runs first, so the socket leaves the event set before the handle that uses it is cleaned
// up. curl_slist_free_all accepts null, so lists that were never appended to need no check.
QCHttpClient::~QCHttpClient() {
  VEXO_DCHECK_RUN_ON(this);
  Unwatch();
  if (mime_ != nullptr) curl_mime_free(mime_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(connect_to_);
  curl_slist_free_all(header_list_);
  socket_bridge_.SetSink(nullptr);
}

void QCHttpClient::AddHeader(const char* line) {
  VEXO_DCHECK_RUN_ON(this);
  if (line == nullptr) return;
  // curl_slist_append returns null on failure and leaves the old list unchanged, so header_list_
  // is replaced only on success. The option is set again because the first append changes the list
  // head from null.
  if (curl_slist* list = curl_slist_append(header_list_, line)) header_list_ = list;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

void QCHttpClient::SetContentType(const char* type) {
  VEXO_DCHECK_RUN_ON(this);
  if (type == nullptr || *type == '\0') return;
  // For example, "text/plain" gives the line "Content-Type:text/plain". The new line takes effect
  // at the next SetPostBody.
  content_type_ = FormatString("Content-Type:%s", type);
}

void QCHttpClient::SetUserAgent(const std::string& agent) {
  VEXO_DCHECK_RUN_ON(this);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str());
}

void QCHttpClient::SetMaxSendSpeed(int32_t bytes_per_second) {
  VEXO_DCHECK_RUN_ON(this);
  // libcurl treats 0 as no limit.
  curl_easy_setopt(easy_, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(bytes_per_second));
}

void QCHttpClient::SetVerifyPeer(bool on) {
  VEXO_DCHECK_RUN_ON(this);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L);
}

void QCHttpClient::SetVerifyHost(bool on) {
  VEXO_DCHECK_RUN_ON(this);
  // A value of 2 makes libcurl check that the certificate names the host; 0 turns that check off.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L);
}

void QCHttpClient::SetConnectTimeout(uint32_t ms) {
  VEXO_DCHECK_RUN_ON(this);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
}

void QCHttpClient::SetConnectTo(const std::string& ip, int32_t family, uint16_t port) {
  VEXO_DCHECK_RUN_ON(this);
  // For example, address A with family 23 and port 443 gives "::[A]:443". The empty host and port
  // fields at the front make the entry apply to every host and port of the transfer. The pinned
  // fields keep only the latest call's values, brackets included.
  const std::string address = family == 23 ? "[" + ip + "]" : ip;
  const std::string entry = "::" + address + ":" + std::to_string(port);
  if (curl_slist* list = curl_slist_append(connect_to_, entry.c_str())) connect_to_ = list;
  pinned_ip_ = address;
  pinned_port_ = port;
  curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
}

bool QCHttpClient::EnsureMime() {
  // The MIME structure is made on first use and then shared by every later part.
  if (mime_ == nullptr) mime_ = curl_mime_init(easy_);
  return mime_ != nullptr;
}

void QCHttpClient::AddFormData(const std::string& name, const std::string& data) {
  VEXO_DCHECK_RUN_ON(this);
  if (!EnsureMime()) return;
  curl_mimepart* part = curl_mime_addpart(mime_);
  if (part == nullptr) return;
  // parts_ counts every part that curl_mime_addpart returned. HasFormParts reads this count.
  ++parts_;
  curl_mime_data(part, data.data(), data.size());
  curl_mime_name(part, name.c_str());
}

void QCHttpClient::AddFormFile(const std::string& name, const std::string& remote_name,
                               const std::string& path) {
  VEXO_DCHECK_RUN_ON(this);
  if (!EnsureMime()) return;
  std::string local;
  // The path is converted from UTF-8 to the local encoding, and libcurl opens the file under the
  // converted name. A failed or empty conversion returns before any part is added.
  if (!QCUtility::Utf8ToLocal(path, local) || local.empty()) {
    Log("HttpPost", kVexoLogError, __LINE__, "ansi path is empty");
    return;
  }
  curl_mimepart* part = curl_mime_addpart(mime_);
  if (part == nullptr) return;
  ++parts_;
  if (CURLcode rc = curl_mime_filedata(part, local.c_str()); rc != CURLE_OK) {
    Log("HttpPost", kVexoLogError, __LINE__, FormatString("set file path error:%d", rc));
    return;
  }
  if (CURLcode rc = curl_mime_filename(part, remote_name.c_str()); rc != CURLE_OK) {
    Log("HttpPost", kVexoLogError, __LINE__, FormatString("set remote filename error:%d", rc));
    return;
  }
  if (CURLcode rc = curl_mime_name(part, name.c_str()); rc != CURLE_OK) {
    Log("HttpPost", kVexoLogError, __LINE__, FormatString("set part name error:%d", rc));
  }
}

void QCHttpClient::SetUrlAndRedirects(const std::string& url) {
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  // Redirects of an https request stay on https: a hop to http would carry
  // the request's signature and tokens in the clear.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
  // With the module's roots the system bundle is not read for every
  // connection; the roots also go to libcurl as a blob, so that connections
  // and TLS sessions made under other roots are never reused.
  std::string pem;
  // roots_ fills pem and returns the parsed store. When it returns null, nothing here changes and
  // libcurl keeps its CA settings as they are.
  if (roots_ && roots_(&pem) != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    // CURL_BLOB_COPY makes libcurl copy the bytes, so pem may go out of scope when this function
    // returns.
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
  }
}

uint32_t QCHttpClient::SetUrl(const std::string& url) {
  VEXO_DCHECK_RUN_ON(this);
  // An empty URL leaves any earlier URL in place, and the result is still 0.
  if (!url.empty()) SetUrlAndRedirects(url);
  return 0;
}

uint32_t QCHttpClient::SetPostUrl(const std::string& url) {
  VEXO_DCHECK_RUN_ON(this);
  // The URL is checked before the parts, so an empty URL is reported even when no part exists
  // either.
  if (url.empty()) return kHttpInvalidParam;
  if (!HasFormParts()) return kHttpNoFormPart;
  SetUrlAndRedirects(url);
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
  return 0;
}

uint32_t QCHttpClient::SetPostBody(const std::string& url, const char* body, uint32_t size) {
  VEXO_DCHECK_RUN_ON(this);
  // The body is checked before the URL is used. An empty URL keeps the URL that was set before.
  if (body == nullptr || size == 0) return kHttpInvalidParam;
  if (!url.empty()) SetUrlAndRedirects(url);
  // The content-type line is appended to the header list after any lines that AddHeader added.
  if (curl_slist* list = curl_slist_append(header_list_, content_type_.c_str())) {
    header_list_ = list;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  // The size is set before the copy, so libcurl copies exactly size bytes, NULs included. The
  // caller's buffer need not outlive this call.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(size));
  curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body);
  return 0;
}

void QCHttpClient::Reset() {
  VEXO_DCHECK_RUN_ON(this);
  // Only the collected response is cleared; every option and list stays on the handle.
  headers_.clear();
  body_.clear();
}

void QCHttpClient::SetSocket(vexosocket_t socket) {
  VEXO_DCHECK_RUN_ON(this);
  // Passing the same socket again does nothing. Otherwise the old socket's registration is closed
  // before the bridge takes the new one.
  if (socket == current_socket_) return;
  if (vexosocket_is_valid(current_socket_)) socket_bridge_.Close();
  current_socket_ = socket;
  socket_bridge_.SetSocket(socket);
}

bool QCHttpClient::Watch(int mask) {
  VEXO_DCHECK_RUN_ON(this);
  if (mask == kFEventRead) socket_bridge_.SetEvent(kFEventWrite, true);
  if (mask == (kFEventRead | kFEventWrite)) socket_bridge_.SetEvent(mask, true);
  return socket_bridge_.SetEvent(mask, false);
}

void QCHttpClient::Unwatch() {
  VEXO_DCHECK_RUN_ON(this);
  // After the first call current_socket_ is invalid, so later calls return at once.
  if (!vexosocket_is_valid(current_socket_)) return;
  socket_bridge_.Close();
  current_socket_ = kVexoInvalidSocket;
}

std::string QCHttpClient::GetEffectiveUrl() const {
  char* url = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    return url;
  }
  return std::string();
}

std::string QCHttpClient::GetPrimaryIp() const {
  char* ip = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip) {
    return ip;
  }
  // When libcurl has no primary address, the pinned address is returned instead, still in brackets
  // for IPv6, or an empty string if nothing was pinned.
  return pinned_ip_;
}

std::string QCHttpClient::GetLocalIp() const {
  char* ip = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr) return ip;
  return std::string();
}

long QCHttpClient::GetResponseCode() const {
  long code = 0;
  // The result stays 0 when no response was received.
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

void QCHttpClient::ClearLogBuffer() {
  if (log_buffer_) log_buffer_->Clear();
}

void QCHttpClient::OnRead(vexosocket_t socket, vexosocket_t, int) {
  VEXO_DCHECK_RUN_ON(this);
  // Events for any socket other than the current one are dropped, so a late event for a replaced
  // socket reaches no transfer.
  if (socket == current_socket_ && listener_ != nullptr) {
    listener_->OnSocketReadable(easy_, socket);
  }
}

void QCHttpClient::OnWrite(vexosocket_t socket, vexosocket_t, int) {
  VEXO_DCHECK_RUN_ON(this);
  if (socket == current_socket_ && listener_ != nullptr) {
    listener_->OnSocketWritable(easy_, socket);
  }
}

void QCHttpClient::OnError(vexosocket_t socket, vexosocket_t, int) {
  VEXO_DCHECK_RUN_ON(this);
  if (socket == current_socket_ && listener_ != nullptr) listener_->OnSocketError(easy_, socket);
}

size_t QCHttpClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  static_cast<QCHttpClient*>(self)->headers_.append(data, size * count);
  // Returning the full byte count tells libcurl every byte was taken. Any other value would abort
  // the transfer.
  return size * count;
}

size_t QCHttpClient::OnBody(char* data, size_t size, size_t count, void* self) {
  static_cast<QCHttpClient*>(self)->body_.append(data, size * count);
  return size * count;
}

int QCHttpClient::OnXferInfo(void* self, curl_off_t dl_total, curl_off_t dl_now,
                             curl_off_t ul_total, curl_off_t ul_now) {
  auto* client = static_cast<QCHttpClient*>(self);
  if (client->listener_ != nullptr) {
    client->listener_->OnProgress(client, static_cast<double>(dl_total),
                                  static_cast<double>(dl_now), static_cast<double>(ul_total),
                                  static_cast<double>(ul_now));
  }
  // A return of 0 lets the transfer go on; libcurl aborts on any non-zero value.
  return 0;
}

int QCHttpClient::OnDebugText(CURL*, curl_infotype type, char* text, size_t size, void* self) {
  // Only CURLINFO_TEXT lines are kept. Header and data traffic is not buffered.
  if (type != CURLINFO_TEXT) return 0;
  auto* client = static_cast<QCHttpClient*>(self);
  // The buffer is created on the first line, holds 64 records, and lives until the client is
  // destroyed; CollectData clears it after each attempt.
  if (!client->log_buffer_) client->log_buffer_ = qlogger::CreateLogBuffer(kLogBufferRecords);
  WriteBufferedLog(client->log_buffer_, MakeLogTags("HttpReq"), kVexoLogDebug, kModule, __LINE__,
                   std::string(text, ::strnlen(text, size)));
  return 0;
}

CURLcode QCHttpClient::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto* client = static_cast<QCHttpClient*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Calling roots_ with null asks for the store only and skips the PEM copy.
  X509_STORE* store = client->roots_ ? client->roots_(nullptr) : nullptr;
  if (store == nullptr) {
    // No roots of the module: the TLS library's own store and clock.
    Log("Config", kVexoLogError, __LINE__, "CURLSSLCtxCallback bio is null");
    return CURLE_OK;
  }
  Log("Config", kVexoLogInfo, __LINE__, "CURLSSLCtxCallback use pem from config file");
  // Verify against the module's roots only (parsed once per change).
  SSL_CTX_set1_cert_store(ctx, store);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (param == nullptr) {
    Log("Config", kVexoLogInfo, __LINE__, "CURLSSLCtxCallback can not get verify param");
    return CURLE_OK;
  }
  const uint64_t check_time = client->check_time_ ? client->check_time_() : 0;
  Log("Config", kVexoLogInfo, __LINE__,
      FormatString("CURLSSLCtxCallback currentTime %llu",
                   static_cast<unsigned long long>(check_time)));
  // A non-zero time is used as the current time for certificate date checks. A value of 0 turns
  // date checks off completely.
  if (check_time != 0) {
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(check_time));
    Log("Config", kVexoLogInfo, __LINE__,
        FormatString("CURLSSLCtxCallback set check time %llu",
                     static_cast<unsigned long long>(check_time)));
  } else {
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
    Log("Config", kVexoLogWarning, __LINE__, "CURLSSLCtxCallback NO CHECK TIME!");
  }
  return CURLE_OK;
}
