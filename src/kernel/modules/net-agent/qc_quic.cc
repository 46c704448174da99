/*
 * Wraps a C QUIC library context in one object used on a single task. Connect builds a fresh
 * context, registering this class's static callbacks with the object pointer as user data, and the
 * stream calls go straight to that context. Each callback only logs and copies what it needs, then
 * reposts through PostToTask. PostToTask holds a weak reference, so work posted for an object that
 * is gone is dropped. On the task, connect events become OnConnected or OnConnectClose according
 * to the previous event, and stream closes and data go to the sink.
 */
#include "kernel/modules/net-agent/qc_quic.h"

#include "kernel/modules/net-agent/na_log.h"

namespace {

constexpr const char kClass[] = "QCQuic";

// Passes an empty text instead of null to the %s log formats.
const char* ErrorName(int32_t code) {
  const char* name = quic_error_string(code);
  return name != nullptr ? name : "";
}

}  // namespace

// Objects come only from here, so PostToTask always finds an owning shared_ptr behind
// weak_from_this.
std::shared_ptr<QCQuic> QCQuic::Create(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task) {
  return std::shared_ptr<QCQuic>(new QCQuic(runner, task));
}

QCQuic::QCQuic(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task)
    : runner_(runner), task_(task) {
  // These setters take no context, so each construction sets level and callback for the library
  // rather than for this object.
  quic_set_log_level(0);
  quic_set_log_callback(&QCQuic::HandleLog);
}

QCQuic::~QCQuic() {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (context_ != nullptr) {
    quic_ctx_destroy(context_);
    context_ = nullptr;
  }
}

void QCQuic::SetSink(QCQuicEventSink* sink) {
  VEXO_DCHECK_RUN_ON(&thread_);
  sink_ = sink;
}

void QCQuic::SetRootCertificates(const std::string& pem) {
  VEXO_DCHECK_RUN_ON(&thread_);
  root_certs_ = pem;
}

bool QCQuic::Connect(const std::string& host, unsigned short port, const std::string& address) {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "connect quic, host:%s, port:%u", host.c_str(), port);
  if (host.empty()) return false;
  // Any earlier context is torn down first, so one object holds at most one connection, and
  // conn_id_ returns to 0.
  Disconnect();

  quic_ctx_config config{};
  config.quic_crypto = 0;
  config.qsize = kQueueSize;
  config.rsize = kReceiveSize;
  config.hs_timeout = 0;
  config.idle_timeout = kIdleTimeoutS;
  config.rto_policy = 0;
  config.version = 0;
  config.alpn = nullptr;  // the library's default
  // An empty certificate text is passed as null rather than as an empty string.
  config.root_certs_pem = root_certs_.empty() ? nullptr : root_certs_.c_str();
  context_ = quic_ctx_create(&config);
  if (context_ == nullptr) {
    NA_LOG(kVexoLogError, kClass, "quic_ctx_create failed");
    return false;
  }
  if (quic_set_event_callback(context_, &QCQuic::HandleConnectEventCallback,
                              &QCQuic::HandleStreamEventCallback, &QCQuic::HandleStreamRecvCallback,
                              [](quic_context*, const quic_crypto_cache*, void*) {}, this) != 0) {
    NA_LOG(kVexoLogError, kClass, "quic_set_event_callback failed");
  } else if (quic_connect(context_, host.c_str(), port, nullptr,
                          address.empty() ? nullptr : address.c_str()) == 0) {
    return true;
  } else {
    NA_LOG(kVexoLogError, kClass, "quic_connect failed");
  }
  // Both failure paths share this cleanup, so context_ is null after a false return.
  Disconnect();
  return false;
}

// Safe to repeat: without a context it only zeroes conn_id_.
void QCQuic::Disconnect() {
  VEXO_DCHECK_RUN_ON(&thread_);
  NA_LOG(kVexoLogInfo, kClass, "disconnect quic");
  if (context_ != nullptr) {
    NA_LOG(kVexoLogInfo, kClass, "context:%p", static_cast<void*>(context_));
    quic_set_event_callback(context_, nullptr, nullptr, nullptr, nullptr, nullptr);
    quic_ctx_destroy(context_);
    context_ = nullptr;
  }
  conn_id_ = 0;
}

int32_t QCQuic::CreateStream(uint32_t& stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  stream_id = 0;
  int32_t error = quic_stream_create(context_, &stream_id);
  NA_LOG(kVexoLogInfo, kClass, "streamid:%u, error:%d", stream_id, error);
  return error;
}

bool QCQuic::CloseStream(uint32_t stream_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  int32_t error = quic_stream_close(context_, stream_id);
  if (error != 0) {
    NA_LOG(kVexoLogError, kClass, "CloseStream, streamid:%u, error:%d", stream_id, error);
    return false;
  }
  NA_LOG(kVexoLogInfo, kClass, "CloseStream, streamid:%u", stream_id);
  return true;
}

bool QCQuic::SendStream(uint32_t stream_id, const std::string& data) {
  VEXO_DCHECK_RUN_ON(&thread_);
  int32_t error = quic_stream_send(context_, stream_id, reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<int32_t>(data.size()));
  if (error == 0) {
    NA_LOG(kVexoLogInfo, kClass, "connid:%llu, streamid:%u, size:%zu",
           static_cast<unsigned long long>(conn_id_), stream_id, data.size());
    return true;
  }
  // An error of -2 is logged as a buffer overflow at warning level; callers get false either way.
  if (error == -2) {
    NA_LOG(kVexoLogWarning, kClass, "SendStream buffer overflow");
  } else {
    NA_LOG(kVexoLogError, kClass, "SendStream failed, error:%d", error);
  }
  return false;
}

int32_t QCQuic::SetTimeout(int ping_interval_s, int idle_timeout_s) {
  VEXO_DCHECK_RUN_ON(&thread_);
  return quic_set_timeout(context_, ping_interval_s, idle_timeout_s);
}

uint64_t QCQuic::GetConnId() const {
  VEXO_DCHECK_RUN_ON(&thread_);
  return conn_id_;
}

// Nothing is posted when no shared owner exists. The lock inside the task skips fn if the object
// died between posting and running.
void QCQuic::PostToTask(std::function<void(QCQuic&)> fn) {
  std::weak_ptr<QCQuic> weak = weak_from_this();
  if (weak.expired()) return;
  runner_->Dispatch(
      [weak, fn = std::move(fn)] {
        if (std::shared_ptr<QCQuic> self = weak.lock()) fn(*self);
      },
      task_);
}

void QCQuic::HandleConnectEventCallback(quic_context*, uint64_t conn_id, int32_t event,
                                        int32_t reason, void* user_data) {
  if (user_data == nullptr) return;
  static_cast<QCQuic*>(user_data)->PostToTask(
      [conn_id, event, reason](QCQuic& self) { self.OnConnectEvent(conn_id, event, reason); });
}

// conn_id_ is updated even without a sink, but last_event_ only with one. The pair of previous and
// current event picks the report: created then connected means success, created or failed then
// closed or failed means a failed connect, and connected then closed means a close. So the
// sequence CREATED, CONNECTED, CLOSED gives OnConnected(true, 0) and then OnConnectClose(reason).
// Other pairs are only recorded.
void QCQuic::OnConnectEvent(uint64_t conn_id, int32_t event, int32_t reason) {
  VEXO_DCHECK_RUN_ON(&thread_);
  conn_id_ = conn_id;
  NA_LOG(kVexoLogInfo, kClass, "HandleConnectEventCallback, connid:%llu, event:%d, reason:%s",
         static_cast<unsigned long long>(conn_id), event, ErrorName(reason));
  if (sink_ == nullptr) return;
  const int last = last_event_;
  last_event_ = event;
  const uint32_t error = static_cast<uint32_t>(reason);
  if (last == QUIC_CONN_CREATED && event == QUIC_CONN_CONNECTED) {
    sink_->OnConnected(true, 0);
  } else if (last == QUIC_CONN_CREATED && event == QUIC_CONN_CLOSED) {
    sink_->OnConnected(false, error);
  } else if (last == QUIC_CONN_CONNECTED && event == QUIC_CONN_CLOSED) {
    sink_->OnConnectClose(error);
  } else if (last == QUIC_CONN_FAILED && event == QUIC_CONN_FAILED) {
    sink_->OnConnected(false, error);
  }
}

int32_t QCQuic::HandleStreamEventCallback(quic_context*, uint64_t conn_id, uint32_t stream_id,
                                          int32_t event, int32_t reason, void* user_data) {
  NA_LOG(kVexoLogInfo, kClass,
         "HandleStreamEventCallback, conn_id:%llu, streamid:%u, event:%d, reason:%s",
         static_cast<unsigned long long>(conn_id), stream_id, event, ErrorName(reason));
  // Only stream-closed events are posted to the task, and the callback returns 0 in every case.
  if (user_data == nullptr || event != QUIC_STREAM_CLOSED) return 0;
  static_cast<QCQuic*>(user_data)->PostToTask([stream_id, reason](QCQuic& self) {
    VEXO_DCHECK_RUN_ON(&self.thread_);
    if (self.sink_ != nullptr) self.sink_->OnStreamClose(stream_id, static_cast<uint32_t>(reason));
  });
  return 0;
}

int32_t QCQuic::HandleStreamRecvCallback(quic_context*, uint64_t conn_id, uint32_t stream_id,
                                         const uint8_t* data, int32_t length, void* user_data) {
  NA_LOG(kVexoLogDebug, kClass, "HandleStreamRecvCallback, connid:%llu, streamid:%u, len:%d",
         static_cast<unsigned long long>(conn_id), stream_id, length);
  // Empty or null data returns 0. Otherwise the full length is returned, even when nothing can be
  // posted.
  if (length <= 0 || data == nullptr) {
    NA_LOG(kVexoLogError, kClass, "no data");
    return 0;
  }
  if (user_data == nullptr) return length;
  // The task runs later, so it gets its own copy of the bytes.
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  static_cast<QCQuic*>(user_data)->PostToTask([stream_id, bytes = std::move(bytes)](QCQuic& self) {
    VEXO_DCHECK_RUN_ON(&self.thread_);
    if (self.sink_ != nullptr) self.sink_->OnStreamData(stream_id, bytes);
  });
  return length;
}

void QCQuic::HandleLog(int32_t level, const char* line) {
  if (line == nullptr) return;
  // Level -1 maps to debug, 1 to warning, and 2 and 3 to error; 0 and every other level log as
  // info.
  int ours = kVexoLogInfo;
  switch (level) {
    case -1:
      ours = kVexoLogDebug;
      break;
    case 1:
      ours = kVexoLogWarning;
      break;
    case 2:
    case 3:
      ours = kVexoLogError;
      break;
    default:
      break;
  }
  NA_LOG(ours, kClass, "quic_log:%s", line);
}
