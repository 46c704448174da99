/* The QUIC client library's flat interface: contexts, connections and
 * streams over IETF QUIC v1 with TLS 1.3.
 *
 * Calling order: quic_init; log settings; quic_ctx_create; event callbacks;
 * quic_connect; after QUIC_CONN_CONNECTED, quic_stream_create and
 * quic_stream_send / quic_stream_close as needed; quic_close;
 * quic_ctx_destroy.
 *
 * Threads: every function may be called from any thread. Each context has one
 * worker thread ("quic main"); all of its callbacks run there, one at a time.
 * A callback may call the functions of its own context except
 * quic_ctx_destroy, which joins the worker and must be called from another
 * thread. quic_stream_create blocks the caller until the worker answers,
 * unless it is called on the worker. */
#ifndef LIBQUIC_CLI_LIBQUIC_H_
#define LIBQUIC_CLI_LIBQUIC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quic_context quic_context;

/* The ALPN protocol offered when the configuration names none. */
#define QUIC_DEFAULT_ALPN "vexo-quic"

typedef struct quic_ctx_config {
  /* Logged only: every context runs TLS 1.3 over IETF QUIC v1. */
  uint8_t quic_crypto;
  /* Capacity of the worker's "msg queue" (sends, stream closes, the first
   * close attempt); 0 or less means 1024. */
  int32_t qsize;
  /* Logged only. */
  int32_t rsize;
  /* Seconds the handshake may take; 0 or less keeps the default (10 s). */
  int32_t hs_timeout;
  /* Idle network time-out in seconds; 0 or less keeps the default (30 s). */
  int32_t idle_timeout;
  /* Retransmission policy: 0 fast, 1 normal, 2 keep the current one; other
   * values count as not given. */
  uint32_t rto_policy;
  /* Logged only: the transport version is always QUIC v1. */
  uint32_t version;
  /* ALPN protocol identifier offered in the handshake; null or empty gives
   * QUIC_DEFAULT_ALPN. Copied. */
  const char* alpn;
  /* PEM text of the root certificates that the server's certificate must
   * chain to; null or empty uses the system's trust store. Copied. */
  const char* root_certs_pem;
} quic_ctx_config;

typedef struct quic_blob {
  const uint8_t* data;
  int32_t length;
} quic_blob;

/* Cached server crypto state. With TLS 1.3: server_config carries the TLS
 * session (resumption ticket), source_address_token the QUIC address
 * validation token, leaf_certificate the server's certificate (DER);
 * chlo_hash and signature stay empty. */
typedef struct quic_crypto_cache {
  quic_blob server_config;
  quic_blob chlo_hash;
  quic_blob signature;
  quic_blob source_address_token;
  quic_blob leaf_certificate;
} quic_crypto_cache;

/* Connection events. */
enum {
  QUIC_CONN_CREATED = 0,   /* reason 0: socket, connection and session exist */
  QUIC_CONN_CONNECTED = 1, /* reason 0: the handshake is confirmed */
  QUIC_CONN_CLOSED = 2,    /* reason: the QUIC error code of the close */
  QUIC_CONN_FAILED = 3,    /* connection id 0, reason 1: no usable socket */
};

/* Stream events. */
enum {
  QUIC_STREAM_CLOSED = 1, /* reason 0 */
};

/* Results of quic_stream_create. */
enum {
  QUIC_STREAM_CREATE_OK = 0,
  /* Not connected, the worker has stopped, or the context is closed. */
  QUIC_STREAM_CREATE_NOT_CONNECTED = 1,
  QUIC_STREAM_CREATE_NOT_ENCRYPTED = 2, /* encryption not established yet */
  QUIC_STREAM_CREATE_TOO_MANY = 3,      /* too many open outgoing streams */
  QUIC_STREAM_CREATE_GOING_AWAY = 4,    /* the server is going away */
  /* The worker did not answer within 2 s (it is busy in a callback); no
   * stream was opened. */
  QUIC_STREAM_CREATE_TIMED_OUT = 5,
};

typedef void (*quic_on_conn_event)(quic_context* ctx, uint64_t conn_id, int32_t event,
                                   int32_t reason, void* user_data);
typedef int32_t (*quic_on_stream_event)(quic_context* ctx, uint64_t conn_id, uint32_t stream_id,
                                        int32_t event, int32_t reason, void* user_data);
/* Received stream data, in order, one readable region at a time; returns the
 * bytes consumed. Bytes not consumed are offered again, before newer ones,
 * the next time data arrives on the stream. */
typedef int32_t (*quic_on_stream_data)(quic_context* ctx, uint64_t conn_id, uint32_t stream_id,
                                       const uint8_t* data, int32_t length, void* user_data);
typedef void (*quic_on_crypto_cache)(quic_context* ctx, const quic_crypto_cache* cache,
                                     void* user_data);
typedef void (*quic_on_read_timeout)(quic_context* ctx, void* user_data);
/* Milliseconds without received datagrams before on_read_timeout; 0 or less
 * means no read timer. */
typedef int32_t (*quic_read_timeout_ms)(quic_context* ctx, void* user_data);

typedef struct quic_event_callbacks {
  quic_on_conn_event on_conn_event;
  quic_on_stream_event on_stream_event;
  quic_on_stream_data on_stream_data;
  quic_on_crypto_cache on_crypto_cache;
  quic_on_read_timeout on_read_timeout;
  quic_read_timeout_ms read_timeout_ms;
} quic_event_callbacks;

typedef void (*quic_log_callback)(int32_t level, const char* line);

int32_t quic_init(void);
void quic_uninit(void);
const char* quic_get_version(void);
const char* quic_get_build_time(void);
const char* quic_error_string(int32_t error);

/* Process-wide log settings. Levels: negative verbose, 0 INFO, 1 WARNING,
 * 2 ERROR, 3 FATAL. Items: bit 0 process id, bit 1 thread id, bit 2 time. */
void quic_set_log_callback(quic_log_callback callback);
void quic_set_log_level(int32_t level);
void quic_set_log_items(uint32_t items);

/* Null when the worker's wake-up pipes cannot be made. A null configuration
 * gives every default. */
quic_context* quic_ctx_create(const quic_ctx_config* config);
/* Sets callbacks 0 to 3 and the user data; ignored (0) on an open context
 * that already has an on_conn_event. -1 for a null context. */
int32_t quic_set_event_callback(quic_context* ctx, quic_on_conn_event on_conn_event,
                                quic_on_stream_event on_stream_event,
                                quic_on_stream_data on_stream_data,
                                quic_on_crypto_cache on_crypto_cache, void* user_data);
/* Copies all six callbacks; same rule as quic_set_event_callback. */
int32_t quic_set_event_callbacks(quic_context* ctx, const quic_event_callbacks* callbacks,
                                 void* user_data);
/* Starts connecting to `address` (or `host` when null); `host` is the name
 * the server's certificate must match. 0, or -1 for a null context or host
 * or a worker that cannot start. The outcome arrives as events. */
int32_t quic_connect(quic_context* ctx, const char* host, uint16_t port,
                     const quic_crypto_cache* cache, const char* address);
/* QUIC_STREAM_CREATE_OK (0) and a new stream id (never 0), another
 * QUIC_STREAM_CREATE_* result and id 0, or -1 for a null context. From a
 * thread other than the worker it waits for the worker's answer, at most 2 s
 * (QUIC_STREAM_CREATE_TIMED_OUT); on the worker it answers at once. */
int32_t quic_stream_create(quic_context* ctx, uint32_t* stream_id);
/* Copies and queues the bytes: 0 queued; -2 the msg queue is full; -1 null or
 * closed context, bad arguments, or the worker cannot be woken. */
int32_t quic_stream_send(quic_context* ctx, uint32_t stream_id, const uint8_t* data,
                         int32_t length);
/* Queues a close (reset) of the stream; 0, or -1 for a null context. */
int32_t quic_stream_close(quic_context* ctx, uint32_t stream_id);
/* Applies keep-alive ping and idle seconds; 0, or -1 for a null context. */
int32_t quic_set_timeout(quic_context* ctx, int32_t ping_seconds, int32_t idle_seconds);
/* Closes the connection for good. 0, or -1 for a null context.
 * Once it has returned no callback of the context runs or is running. From
 * another thread it waits for the worker to take the close; a worker that
 * does not within about 2 s is stopped by force, and the call then waits for
 * the callback that held the worker to return. So a thread must not call it
 * while holding a lock that the context's callbacks take. From inside a
 * callback it returns at once. */
int32_t quic_close(quic_context* ctx);
/* Closes (when open) and destroys the context; no callback follows. */
void quic_ctx_destroy(quic_context* ctx);

#ifdef __cplusplus
}
#endif

#endif /* LIBQUIC_CLI_LIBQUIC_H_ */
