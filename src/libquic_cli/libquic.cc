/*
 * The C entry points of the library. Each function checks its context pointer, logs, and forwards
 * to the context's QuicVexoClient or QuicContextImpl. quic_ctx_create builds the context, turns
 * the optional configuration into the client's set-up, and deletes the context again when that
 * set-up fails. The stream calls read the atomic closed flag first, so after quic_close they
 * return at once and queue nothing for the worker. quic_ctx_destroy refuses to run on the worker
 * thread, because deleting the context joins that thread.
 */
#include "libquic_cli/libquic.h"

#include <string>

#include "libquic_cli/common/event_loop.h"
#include "libquic_cli/common/quic_clock.h"
#include "libquic_cli/common/quic_log.h"
#include "libquic_cli/quic_context_impl.h"
#include "libquic_cli/quic_error_codes.h"
#include "libquic_cli/quic_version.h"

using quic::QuicContextImpl;

namespace {

// The cast holds because quic_ctx_create makes every handle this library returns as a
// QuicContextImpl.
QuicContextImpl* Impl(quic_context* ctx) { return static_cast<QuicContextImpl*>(ctx); }

}  // namespace

extern "C" {

int32_t quic_init(void) {
  QLOG(INFO) << "libquic -- init, encryp: " << 1 << ", version: " << quic::kQuicVersionText
             << ", build time: " << quic::QuicBuildTimeText();
  quic::EnsureLibeventSetUp();
  return 0;
}

void quic_uninit(void) { QLOG(INFO) << "libquic -- uninit, version: " << quic::kQuicVersionText; }

const char* quic_get_version(void) { return quic::kQuicVersionText; }

const char* quic_get_build_time(void) { return quic::QuicBuildTimeText(); }

const char* quic_error_string(int32_t error) { return quic::QuicErrorCodeToString(error); }

void quic_set_log_callback(quic_log_callback callback) { quic::SetQuicLogCallback(callback); }

void quic_set_log_level(int32_t level) { quic::SetQuicLogLevel(level); }

void quic_set_log_items(uint32_t items) { quic::SetQuicLogItems(items); }

quic_context* quic_ctx_create(const quic_ctx_config* config) {
  auto* ctx = new QuicContextImpl();
  QLOG(INFO) << "libquic -- create context: " << static_cast<quic_context*>(ctx)
             << ", version: " << quic::kQuicVersionText;
  // Each field is read only when config is non-null. A null config gives no crypto flag, version
  // 0, and an empty ALPN and root set, which the client replaces with its defaults.
  const bool quic_crypto = config != nullptr && config->quic_crypto != 0;
  const uint32_t version = config != nullptr ? config->version : 0;
  std::string alpn = config != nullptr && config->alpn != nullptr ? config->alpn : "";
  std::string roots =
      config != nullptr && config->root_certs_pem != nullptr ? config->root_certs_pem : "";
  // The context is passed as the client's QuicEventDelegate; the client reports connection, stream
  // and timer events back through it.
  ctx->client = std::make_unique<quic::QuicVexoClient>(ctx, &quic::DefaultQuicClock(), quic_crypto,
                                                       version, std::move(alpn), std::move(roots));
  // With a null config, set_up keeps its default-constructed values. SetUp then uses its own
  // defaults, for example the default msg queue capacity when qsize is 0 or less.
  quic::QuicClientSetUp set_up;
  if (config != nullptr) {
    QLOG(INFO) << "libquic -- config, tranport version: " << config->version
               << ", qsize: " << config->qsize << ", rsize: " << config->rsize
               << ", hs timeout: " << config->hs_timeout
               << ", idle timeout: " << config->idle_timeout
               << ", rto policy:" << config->rto_policy;
    set_up.qsize = config->qsize;
    set_up.hs_timeout = config->hs_timeout;
    set_up.idle_timeout = config->idle_timeout;
    // The field is unsigned. Values 0, 1 and 2 pass through unchanged, and anything larger becomes
    // -1, which SetUp treats as not given. For example, 7 becomes -1, so SetUp leaves both
    // rto_policy_ and config_.rto_policy untouched.
    set_up.rto_policy = config->rto_policy <= 2 ? static_cast<int64_t>(config->rto_policy) : -1;
  }
  // SetUp fails when the loop has no event base or when either wake-up pipe cannot be made.
  // Deleting then runs ~QuicContextImpl, which closes and destroys the client.
  if (ctx->client->SetUp(set_up) != 0) {
    QLOG(INFO) << "libquic -- create client failed, ctx: " << static_cast<quic_context*>(ctx);
    delete ctx;
    return nullptr;
  }
  return ctx;
}

int32_t quic_set_event_callback(quic_context* ctx, quic_on_conn_event on_conn_event,
                                quic_on_stream_event on_stream_event,
                                quic_on_stream_data on_stream_data,
                                quic_on_crypto_cache on_crypto_cache, void* user_data) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- set event callback, invalid context";
    return -1;
  }
  // The table is zero-initialized, so the two read-timer entries are null. With all_entries false,
  // SetCallbacks does not copy them in any case.
  quic_event_callbacks table{};
  table.on_conn_event = on_conn_event;
  table.on_stream_event = on_stream_event;
  table.on_stream_data = on_stream_data;
  table.on_crypto_cache = on_crypto_cache;
  // Only entries 0 to 3 and the user data are replaced; read-timer entries that are already
  // installed stay in place.
  Impl(ctx)->SetCallbacks(table, false, user_data);
  return 0;
}

int32_t quic_set_event_callbacks(quic_context* ctx, const quic_event_callbacks* callbacks,
                                 void* user_data) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- set event callbacks, invalid context";
    return -1;
  }
  quic_event_callbacks table{};
  // A null callbacks pointer installs an all-null table and clears all six entries. Like any
  // table, it is ignored when the context is open and already has an on_conn_event.
  if (callbacks != nullptr) table = *callbacks;
  Impl(ctx)->SetCallbacks(table, true, user_data);
  return 0;
}

int32_t quic_connect(quic_context* ctx, const char* host, uint16_t port,
                     const quic_crypto_cache* cache, const char* address) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- connect, invalid context";
    return -1;
  }
  QLOG(INFO) << "libquic -- connect server: " << (host != nullptr ? host : "") << ", port: " << port
             << ", ctx: " << ctx;
  // A null host reaches Connect, which returns -1. Only the log line above substitutes an empty
  // string for it.
  return ctx->client->Connect(host, port, address, cache);
}

int32_t quic_stream_create(quic_context* ctx, uint32_t* stream_id) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- create stream, invalid context";
    return -1;
  }
  uint32_t id = 0;
  // A closed context answers 1 (QUIC_STREAM_CREATE_NOT_CONNECTED) and id 0 without reaching the
  // client, so the caller never blocks here.
  if (ctx->closed.load() != 0) {
    if (stream_id != nullptr) *stream_id = 0;
    return 1;
  }
  // Off the worker thread this waits for the worker's answer, for at most the client's
  // stream-creation wait.
  const int result = ctx->client->CreateStream(&id);
  if (stream_id != nullptr) *stream_id = id;
  return result;
}

int32_t quic_stream_send(quic_context* ctx, uint32_t stream_id, const uint8_t* data,
                         int32_t length) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- send stream data, invalid context";
    return -1;
  }
  if (ctx->closed.load() != 0) return -1;
  // SendData returns -2 when the msg queue is full and -1 when the worker cannot be woken.
  return ctx->client->SendData(stream_id, data, length);
}

int32_t quic_stream_close(quic_context* ctx, uint32_t stream_id) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- close stream, invalid context";
    return -1;
  }
  QLOG(INFO) << "libquic -- close stream: " << stream_id
             << ", cid: " << ctx->client->connection_id() << ", ctx: " << ctx;
  // On a closed context the stream close counts as done (0) and nothing is queued.
  if (ctx->closed.load() != 0) return 0;
  return ctx->client->CloseStream(stream_id);
}

int32_t quic_set_timeout(quic_context* ctx, int32_t ping_seconds, int32_t idle_seconds) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- set timeout, invalid context";
    return -1;
  }
  QLOG(INFO) << "libquic -- set timeout, ping: " << ping_seconds << ", idle: " << idle_seconds;
  // On the worker the timeouts apply at once; elsewhere they are queued on the cmd queue. Both
  // paths return 0.
  return ctx->client->UpdateTimeouts(ping_seconds, idle_seconds);
}

int32_t quic_close(quic_context* ctx) {
  if (ctx == nullptr) {
    QLOG(ERROR) << "libquic -- close, invalid context";
    return -1;
  }
  QLOG(INFO) << "libquic -- close, ctx:" << ctx;
  // Close may block until the callback that is running returns; called from inside a callback, it
  // returns without waiting.
  Impl(ctx)->Close();
  return 0;
}

void quic_ctx_destroy(quic_context* ctx) {
  QLOG(INFO) << "libquic -- destory context: " << ctx;
  if (ctx == nullptr) return;
  // On the worker thread the destroy is refused. The check's condition is false on this path, so
  // the misuse is reported and the context is left undeleted.
  if (ctx->client->IsOnWorkerThread()) {
    // Destroying joins the worker; from the worker itself that cannot end.
    QLOG_CHECK(!ctx->client->IsOnWorkerThread()) << "quic_ctx_destroy called from a callback";
    return;
  }
  // The pointer value is kept only for the final log line, because ctx dangles once it is deleted.
  const void* handle = ctx;
  // The delete goes through the derived type because quic_context has no virtual destructor.
  // Deleting through the base pointer would skip ~QuicContextImpl and the client teardown.
  delete Impl(ctx);
  QLOG(INFO) << "libquic -- destory done, context: " << handle;
}

}  // extern "C"
