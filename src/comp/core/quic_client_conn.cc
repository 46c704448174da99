/*
 * Wraps the QUIC client library as a reliable connection. Start creates the library context and
 * registers the static handlers with this object as their context; Connect opens the session, and
 * the handlers turn library events into the owner's callbacks. The connection and stream ids are
 * atomics because the library's worker thread writes them while the owner's thread reads them.
 * Received bytes go straight to on-data while nothing is buffered; leftovers, and every later
 * delivery, pass through the receive buffer so the consumer sees the bytes in order. connecting_
 * lets on-closed fire once per Connect.
 */
#include "comp/core/quic_client_conn.h"

#include <cstring>
#include <mutex>

#include "comp/core/engine_log.h"
#include "comp/core/tls_conn.h"
#include "libquic_cli/libquic.h"

namespace AVE {

namespace {

void SetUpQuicLibrary() {
  static std::once_flag once;
  // call_once sets up the library once per process, even when connections are constructed on
  // several threads at once.
  std::call_once(once, [] {
    quic_set_log_level(0);
    quic_set_log_items(2);
    quic_set_log_callback(&QuicLogBridge);
    quic_init();
  });
}

}  // namespace

CQuicClientConn::CQuicClientConn() { SetUpQuicLibrary(); }

CQuicClientConn::~CQuicClientConn() {
  // Stop destroys the library context before the object goes, so no handler can run with a
  // dangling self.
  Stop();
  server_name_.clear();
}

int CQuicClientConn::Start(const char* /*name*/) {
  if (created_) return 0;
  // Every failure path, and Stop, free the buffer again.
  buffer_.Init(kRecvHalfSize);
  const std::string roots = TrustedRootsPem();
  quic_ctx_config config{};
  config.quic_crypto = 1;  // the library logs it; every context runs TLS 1.3
  config.qsize = 2048;
  config.rsize = 0x400000;
  config.hs_timeout = 10;
  config.idle_timeout = 600;
  config.rto_policy = 1;
  config.version = 20;  // logged only: the library speaks QUIC v1
  // An empty PEM set is passed as null rather than as an empty string.
  config.root_certs_pem = roots.empty() ? nullptr : roots.c_str();
  ctx_ = quic_ctx_create(&config);
  if (ctx_ == nullptr) {
    LogPrintLevel(kLogError, "[ERROR] quic-conn -- create quic context failed\n");
    buffer_.Free();
    return -1;
  }
  // The fourth slot is left null, so no handler is registered for it.
  quic_event_callbacks callbacks{&OnConnEvent, &OnStreamEvent, &OnStreamData,
                                 nullptr,      &OnReadTimeout, &ReadTimeoutMs};
  quic_set_event_callbacks(ctx_, &callbacks, this);
  created_ = true;
  return 0;
}

int CQuicClientConn::Stop() {
  // Without a context there is nothing to stop, so a second Stop returns -1 and does nothing.
  if (!created_) return -1;
  LogPrintLevel(kLogDebug, "[DEBUG] quic-conn -- stop, cid: %llu\n",
                static_cast<unsigned long long>(conn_id_.load()));
  // Disconnect runs before the context is destroyed, so on-closed is still reported for an open
  // connection.
  Disconnect(false);
  quic_ctx_destroy(ctx_);
  ctx_ = nullptr;
  buffer_.Free();
  created_ = false;
  return 0;
}

void CQuicClientConn::SetServerName(const char* name) {
  server_name_ = name != nullptr ? name : "";
}

int CQuicClientConn::Connect(const char* host, uint16_t port) {
  if (!created_ || ctx_ == nullptr || host == nullptr) return -1;
  // The host is used as the server name when none was set, and stays until Disconnect clears it.
  if (server_name_.empty()) server_name_ = host;
  closing_.store(false);
  // Clearing closing_ lets Send and HandleData work again; connecting_ arms the single on-closed
  // report.
  connecting_.store(true);
  return quic_connect(ctx_, server_name_.c_str(), port, nullptr, host);
}

int CQuicClientConn::MarkClosing() {
  closing_.store(true);
  return 0;
}

void CQuicClientConn::ReportClosed() {
  // exchange returns the previous value, so only the first of session close, connect failure and
  // Disconnect sees true and reports.
  if (connecting_.exchange(false)) on_closed_.Call();
}

int CQuicClientConn::Disconnect(bool /*wait*/) {
  // closing_ is set first, so Send and HandleData drop data from here on.
  closing_.store(true);
  Wake();
  if (ctx_ != nullptr) quic_close(ctx_);
  // Stream 0 means no open stream, so Send drops its bytes until the next connection opens one.
  stream_id_.store(0);
  conn_id_.store(0);
  server_name_.clear();
  ReportClosed();
  return 0;
}

int CQuicClientConn::Send(const uint8_t* data, int len) {
  // The stream id is loaded once, so the check and the send use the same id.
  const uint32_t stream = stream_id_.load();
  if (closing_.load() || ctx_ == nullptr || stream == 0 || data == nullptr || len <= 0) return 0;
  // Only -2 counts as a refused send; any other result is ignored.
  if (quic_stream_send(ctx_, stream, data, len) == -2) {
    LogPrintLevel(kLogInfo, "[INFO] quic-conn -- send block, sid: %u, cid: %llu\n", stream,
                  static_cast<unsigned long long>(conn_id_.load()));
    on_send_blocked_.Call();
  }
  return 0;
}

void CQuicClientConn::OnConnEvent(quic_context* ctx, uint64_t conn_id, int32_t event,
                                  int32_t reason, void* self) {
  auto* c = static_cast<CQuicClientConn*>(self);
  const auto cid = static_cast<unsigned long long>(conn_id);
  switch (event) {
    case QUIC_CONN_CREATED:
      LogPrint("[INFO] quic-conn -- session created, cid: %llu, idx: %d\n", cid, c->channel_index_);
      c->conn_id_.store(conn_id);
      break;
    case QUIC_CONN_CONNECTED: {
      LogPrint("[INFO] quic-conn -- session connected, cid: %llu\n", cid);
      uint32_t stream = 0;
      // When no stream can be made, on-connected is not reported and the stream id stays 0, so
      // Send drops everything.
      if (quic_stream_create(ctx, &stream) != QUIC_STREAM_CREATE_OK) {
        LogPrint("[ERROR] quic-conn -- create stream failed, cid: %llu\n", cid);
        break;
      }
      c->stream_id_.store(stream);
      c->on_connected_.Call();
      break;
    }
    case QUIC_CONN_CLOSED:
      LogPrint("[INFO] quic-conn -- session closed, reason: %d(%s), cid: %llu\n", reason,
               quic_error_string(reason), cid);
      c->ReportClosed();
      break;
    case QUIC_CONN_FAILED:
      // No usable socket: the connection never starts, and says so once.
      LogPrint("[INFO] quic-conn -- session failed, reason: %d, cid: %llu\n", reason, cid);
      c->ReportClosed();
      break;
    default:
      break;
  }
}

int32_t CQuicClientConn::OnStreamEvent(quic_context* /*ctx*/, uint64_t conn_id, uint32_t stream_id,
                                       int32_t event, int32_t reason, void* self) {
  auto* c = static_cast<CQuicClientConn*>(self);
  LogPrint("[INFO] quic-conn -- stream event: %d, reason: %d, sid: %u, cid: %llu\n", event, reason,
           stream_id, static_cast<unsigned long long>(conn_id));
  if (event == QUIC_STREAM_CLOSED) {
    uint32_t expected = stream_id;
    // The id is cleared only if the closed stream is still the current one, so a late close of an
    // old stream leaves a newer id alone.
    c->stream_id_.compare_exchange_strong(expected, 0);
  }
  return 0;
}

int32_t CQuicClientConn::OnStreamData(quic_context* /*ctx*/, uint64_t /*conn_id*/,
                                      uint32_t /*stream_id*/, const uint8_t* data, int32_t length,
                                      void* self) {
  static_cast<CQuicClientConn*>(self)->HandleData(data, length);
  return length;  // the library is always told that every byte was taken
}

void CQuicClientConn::OnReadTimeout(quic_context* /*ctx*/, void* self) {
  static_cast<CQuicClientConn*>(self)->on_timer_.Call();
}

int32_t CQuicClientConn::ReadTimeoutMs(quic_context* /*ctx*/, void* self) {
  auto* c = static_cast<CQuicClientConn*>(self);
  // Without a provider the library is given -1.
  return c->timeout_provider_.IsSet() ? c->timeout_provider_.Call() : -1;
}

int CQuicClientConn::Append(const uint8_t* data, int length) {
  const auto cid = static_cast<unsigned long long>(conn_id_.load());
  // Using >= means the bytes must leave at least one byte free: with 100 bytes free, a 100-byte
  // delivery already triggers growth.
  if (length >= buffer_.FreeSpace()) {
    LogPrint("[INFO] quic-conn -- expand buffer, cid: %llu\n", cid);
    // The buffer grows at most once per delivery, and only while below kMaxBufferCapacity.
    if (buffer_.Capacity() < kMaxBufferCapacity) buffer_.Grow();
    if (buffer_.FreeSpace() <= length) {
      LogPrint("[ERROR] quic-conn -- expand buffer failed, cid: %llu\n", cid);
      Disconnect(false);
      return -1;
    }
  }
  std::memcpy(buffer_.WritePtr(), data, static_cast<size_t>(length));
  buffer_.Commit(length);
  return 0;
}

void CQuicClientConn::HandleData(const uint8_t* data, int length) {
  if (closing_.load() || !on_data_.IsSet() || length <= 0) return;
  int result;
  if (buffer_.Length() == 0) {
    // With nothing buffered, the consumer reads the library's bytes directly and returns how many
    // it took; only the rest is copied.
    result = on_data_.Call(data, length);
    if (result >= 0 && result < length) Append(data + result, length - result);
  } else {
    if (Append(data, length) != 0) return;
    // Older buffered bytes come first, so the whole buffer, with the new bytes appended, goes to
    // the consumer.
    result = on_data_.Call(buffer_.ReadPtr(), buffer_.Length());
    // The amount consumed is clamped to the bytes held.
    if (result > 0) buffer_.Consume(result < buffer_.Length() ? result : buffer_.Length());
  }
  // A negative result from the consumer closes the connection; in the direct path the leftover
  // bytes are then never buffered.
  if (result < 0) {
    LogPrint("[WARNING] quic-conn -- stream data consume failed: %d\n", result);
    Disconnect(false);
  }
}

}  // namespace AVE
