/*
 * Drives one HTTP-FLV request through a chain of data callbacks on the connection. DropData is
 * active until the connection is made, then OnResponse reads the head. After that, OnPlainBody
 * feeds the FLV reader directly, or OnChunkedBody feeds it through the chunk decoder and
 * OnDecoded. The reader's tag and event callbacks reach the owner. Each data callback returns the
 * bytes it consumed, 0 when more must arrive, or -1. state_, error_ and stopping_ are atomics
 * because Start and Stop run on the owner's thread while the callbacks run on the connection's
 * thread.
 */
#include "comp/core/http_flv_client.h"

#include <strings.h>

#include <cstdio>

#include "comp/core/engine_log.h"
#include "comp/core/http_response_head.h"
#include "comp/core/quic_client_conn.h"
#include "comp/core/tcp_client_conn.h"

namespace AVE {

// The transport is fixed for the client's lifetime. Every callback is registered here with this as
// its context, and data is dropped until a connection is made.
CHttpFlvClient::CHttpFlvClient(bool use_quic) {
  if (use_quic) {
    conn_ = std::make_unique<CQuicClientConn>();
  } else {
    conn_ = std::make_unique<CTCPClientConn>();
  }
  conn_->SetOnConnected(Callback{this, &OnConnected});
  conn_->SetOnClosed(Callback{this, &OnClosed});
  conn_->SetOnData(CReliableConn::DataCallback{this, &DropData});
  flv_.SetCallbacks(TagCallback{this, &OnAudio}, TagCallback{this, &OnVideo},
                    CFlvTagReader::EventCallback{this, &OnFlvEvent});
  chunks_.SetConsumer(HttpChunkDecoder::Consumer{this, &OnDecoded});
}

CHttpFlvClient::~CHttpFlvClient() { Stop(); }

void CHttpFlvClient::Report(int state, int error, void* extra) {
  state_callback_.Call(state, error, url_.Url().c_str(), extra);
}

// Without a state callback, the error is only recorded and no disconnect is made here.
int CHttpFlvClient::Fail(int error) {
  error_.store(error);
  if (!state_callback_.IsSet()) return -1;
  Report(state_.load(), error, extra_);
  conn_->Disconnect(false);
  return -1;
}

// The previous request is stopped, and its data callback reset to DropData, before any per-request
// field changes.
int CHttpFlvClient::Start(const char* url, const char* address, void* extra, bool head) {
  state_.store(kStopping);
  conn_->Stop();
  state_.store(kIdle);
  error_.store(kNoError);
  head_ = head;
  conn_->SetOnData(CReliableConn::DataCallback{this, &DropData});
  // A malformed URL returns -1 after the old request has already been stopped, so the client is
  // left idle.
  if (url_.Parse(url) != 0) return -1;
  extra_ = extra;
  chunks_.Reset();
  flv_.Reset();
  chunk_eof_logged_ = false;
  const bool tls = strcasecmp(url_.Scheme().c_str(), "https") == 0;
  conn_->SetTls(tls);
  // A URL port of 0 counts as absent, giving 443 for https and 80 otherwise.
  port_ = url_.GetPort() != 0 ? url_.GetPort() : (tls ? 443 : 80);
  conn_->Start("flv-play");
  const char* target = address != nullptr && address[0] != '\0' ? address : url_.Host().c_str();
  // The certificate is checked against the URL's host, whichever address
  // the connection goes to.
  conn_->SetServerName(url_.Host().c_str());
  conn_->Connect(target, port_);
  return 0;
}

void CHttpFlvClient::Stop() {
  // The flag, not the state, tells the close that it was asked for: a
  // response being read while the stop begins moves the state on.
  stopping_.store(true);
  state_.store(kStopping);
  conn_->Stop();
  // stopping_ is cleared only after conn_->Stop() returns, so a close reported during the stop
  // gets error 0.
  stopping_.store(false);
  state_.store(kIdle);
  error_.store(kNoError);
}

int CHttpFlvClient::OnConnected(void* self) {
  auto* c = static_cast<CHttpFlvClient*>(self);
  // Response parsing is switched in before the request goes out, so no reply bytes reach DropData.
  c->conn_->SetOnData(CReliableConn::DataCallback{c, &OnResponse});
  char request[2048];
  const char* method = c->head_ ? "HEAD" : "GET";
  const char* query = c->url_.Query();
  int n;
  if (query != nullptr) {
    n = std::snprintf(request, sizeof(request),
                      "%s /%s?%s HTTP/1.1\r\nHost: %s:%d\r\nAccept: */*\r\nUser-Agent: Shockwave "
                      "Flash\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n\r\n",
                      method, c->url_.Path().c_str(), query, c->url_.Host().c_str(), c->port_);
  } else {
    n = std::snprintf(request, sizeof(request),
                      "%s /%s HTTP/1.1\r\nHost: %s:%d\r\nAccept: */*\r\nUser-Agent: Shockwave "
                      "Flash\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n\r\n",
                      method, c->url_.Path().c_str(), c->url_.Host().c_str(), c->port_);
  }
  // snprintf returns the untruncated length. A negative result sends nothing, and a 3000-byte
  // result is clipped to the 2047 bytes written.
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof(request))) n = sizeof(request) - 1;
  c->conn_->Send(reinterpret_cast<const uint8_t*>(request), n);
  c->state_.store(kRequestSent);
  c->Report(kRequestSent, kNoError, c->extra_);
  return 0;
}

int CHttpFlvClient::OnClosed(void* self) {
  auto* c = static_cast<CHttpFlvClient*>(self);
  c->conn_->SetOnData(CReliableConn::DataCallback{c, &DropData});
  int code = c->error_.load();
  // A stop that was asked for reports 0. A close with no error, or one after a redirect (already
  // reported as 205), reports 203. Any other recorded error, such as 202, is kept.
  if (c->stopping_.load()) {
    code = kNoError;
  } else if (code == kNoError || code == kRedirect) {
    code = kConnectionClosed;
  }
  c->error_.store(code);
  c->state_.store(kClosed);
  c->Report(kClosed, code, c->extra_);
  return 0;
}

int CHttpFlvClient::DropData(void*, const uint8_t*, int) { return -1; }

// The head is parsed from the start of bytes on every call, and state 2 is reported each time.
// While the head is incomplete, nothing is consumed.
int CHttpFlvClient::OnResponse(void* self, const uint8_t* bytes, int length) {
  auto* c = static_cast<CHttpFlvClient*>(self);
  c->state_.store(kResponseArriving);
  c->Report(kResponseArriving, kNoError, c->extra_);
  HttpResponseHead head;
  const HttpHeadResult result = ParseHttpResponseHead(bytes, length, &head);
  if (result == kHttpHeadMore) return 0;
  // Any other parse result is passed to Fail as the error code itself.
  if (result != kHttpHeadDone) return c->Fail(result);
  if (head.status_class == '3') {
    if (!head.location.matched) {
      LogPrint("[ERROR] http_flv: [%d] without location\n", head.status);
      return c->Fail(kBadResponse);
    }
    const std::string& location = head.location.value;
    LogPrint("[WARNING] http_flv: [%d] ==> [%.*s]\n", head.status,
             static_cast<int>(location.size()), location.data());
    c->error_.store(kRedirect);
    if (!c->state_callback_.IsSet()) return -1;
    // The location in the record points into the local head, so it is valid only during the state
    // callback.
    RedirectRecord record{c->extra_, location.c_str(), static_cast<int>(location.size())};
    c->Report(c->state_.load(), kRedirect, &record);
    c->conn_->Disconnect(false);
    return -1;
  }
  if (head.status_class != '2') {
    LogPrint("[WARNING] http_flv: response [%d]\n", head.status);
    return c->Fail(kBadResponse);
  }
  c->state_.store(kHeadComplete);
  c->Report(kHeadComplete, kNoError, c->extra_);
  // The body is chunked only for HTTP/1.1 with a Transfer-Encoding value starting with "chunked".
  // Any other body is read as plain FLV bytes.
  const bool chunked = head.http11 && head.transfer_encoding.matched &&
                       head.transfer_encoding.value.rfind("chunked", 0) == 0;
  CReliableConn::DataCallback body{c, chunked ? &OnChunkedBody : &OnPlainBody};
  c->conn_->SetOnData(body);
  // Body bytes that arrived with the head are fed at once. For example, a 200-byte head plus 150
  // bytes taken returns 350.
  const int taken = body.Call(bytes + head.length, length - head.length);
  return taken < 0 ? -1 : head.length + taken;
}

int CHttpFlvClient::OnPlainBody(void* self, const uint8_t* bytes, int length) {
  if (length <= 0) return 0;
  return static_cast<CHttpFlvClient*>(self)->flv_.Feed(bytes, length);
}

int CHttpFlvClient::OnChunkedBody(void* self, const uint8_t* bytes, int length) {
  auto* c = static_cast<CHttpFlvClient*>(self);
  if (length <= 0) return 0;
  const int taken = c->chunks_.Feed(bytes, length);
  // A framing error fails the request with 204 and disconnects.
  if (taken < 0) return c->Fail(kBadChunk);
  if (c->chunks_.done() && !c->chunk_eof_logged_) {
    c->chunk_eof_logged_ = true;
    LogPrint("[INFO] http_flv: chunked data eof\n");
  }
  return taken;
}

int CHttpFlvClient::OnDecoded(void* self, const uint8_t* bytes, int length) {
  // When the reader returns 0 (an incomplete tag) or -1 (not FLV), the decoder's hand-over stops
  // and the bytes stay held.
  return static_cast<CHttpFlvClient*>(self)->flv_.Feed(bytes, length);
}

int CHttpFlvClient::OnAudio(void* self, const uint8_t* data, int size, uint32_t timestamp) {
  return static_cast<CHttpFlvClient*>(self)->audio_.Call(data, size, timestamp);
}

int CHttpFlvClient::OnVideo(void* self, const uint8_t* data, int size, uint32_t timestamp) {
  return static_cast<CHttpFlvClient*>(self)->video_.Call(data, size, timestamp);
}

int CHttpFlvClient::OnFlvEvent(void* self, int event) {
  auto* c = static_cast<CHttpFlvClient*>(self);
  if (event == CFlvTagReader::kHeaderRead) {
    // State 4 is reported only when it is not already the current state.
    if (c->state_.load() != kFlvHeaderRead) {
      c->state_.store(kFlvHeaderRead);
      c->Report(kFlvHeaderRead, kNoError, c->extra_);
    }
  } else if (event == CFlvTagReader::kBadSignature) {
    // A stream that is not FLV fails the request with 202. The event callback still returns 0.
    c->Fail(kNotFlv);
  }
  return 0;
}

}  // namespace AVE
