// QCQuic: one client context of the QUIC client library for the QUIC link to
// the access hub. It creates the context with the net agent's fixed
// configuration, connects it to one host and port, opens, closes and writes
// streams, and turns the library's callbacks (on the library's worker
// thread) into calls on its owner's QCQuicEventSink on the agent's task
// thread. It keeps no streams and no buffers of its own.
//
// The hub's certificate is checked: against the root certificates given by
// SetRootCertificates (the system store when none), with the host given to
// Connect as the name to match.
//
// Thread rule: every operation, every sink call and the destructor run on the
// agent's task thread "ag" (checked). The library's worker only copies the
// callback values and posts them; it reads nothing but the runner and task
// pointers and the weak self reference. Owned by std::shared_ptr (Create);
// closures hold weak references and do nothing once the wrapper is gone.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_QC_QUIC_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_QC_QUIC_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread/queue_runner.h"
#include "base/thread/task_base.h"
#include "libquic_cli/libquic.h"
#include "platform/thread_check.h"

// Implemented by the wrapper's owner (the QUIC link); called on "ag".
class QCQuicEventSink {
 public:
  // Outcome of the connect: ok with error 0, or not ok with the QUIC error.
  virtual void OnConnected(bool ok, uint32_t error) = 0;
  // An established connection closed, with the QUIC error code.
  virtual void OnConnectClose(uint32_t error) = 0;
  // The library closed one stream.
  virtual void OnStreamClose(uint32_t stream_id, uint32_t error) = 0;
  // Bytes received on one stream.
  virtual void OnStreamData(uint32_t stream_id, const std::string& data) = 0;

 protected:
  ~QCQuicEventSink() = default;
};

class QCQuic : public std::enable_shared_from_this<QCQuic> {
 public:
  // Context configuration given to quic_ctx_create.
  static constexpr int32_t kQueueSize = 1024;
  static constexpr int32_t kReceiveSize = 4 * 1024 * 1024;
  static constexpr int32_t kIdleTimeoutS = 30;

  // Sets the library's process-wide log level (0) and log callback. Neither
  // pointer is owned; both must outlive the wrapper.
  static std::shared_ptr<QCQuic> Create(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task);
  // Destroys a context still open (no callback runs after that).
  ~QCQuic();
  QCQuic(const QCQuic&) = delete;
  QCQuic& operator=(const QCQuic&) = delete;

  void SetSink(QCQuicEventSink* sink);
  // PEM text of the roots the hub's certificate must chain to; empty: the
  // system store. Taken by the next Connect.
  void SetRootCertificates(const std::string& pem);

  // Drops any earlier context and starts connecting to `address` (an IP
  // text; empty: `host`) and `port`, `host` being the name the certificate
  // must match. True when the attempt started; its outcome arrives as one
  // OnConnected. False for an empty host or when the library refused a step
  // (logged; no sink call follows).
  bool Connect(const std::string& host, unsigned short port, const std::string& address = "");
  // Destroys the context; the library calls nothing after that (closures
  // already posted still run) and connId becomes 0.
  void Disconnect();

  // The library's code unchanged: 0 with the new stream id, -1 without a
  // context, another QUIC_STREAM_CREATE_* code otherwise.
  int32_t CreateStream(uint32_t& stream_id);
  bool CloseStream(uint32_t stream_id);
  // True when the library took a copy of the bytes; false when its command
  // queue is full ("SendStream buffer overflow") or on another error.
  bool SendStream(uint32_t stream_id, const std::string& data);
  // Keep-alive ping and idle seconds: the library's result, -1 without a
  // context.
  int32_t SetTimeout(int ping_interval_s, int idle_timeout_s);
  uint64_t GetConnId() const;

  // The entry points given to the library; they run on its worker and only
  // post. `user_data` is the wrapper.
  static void HandleConnectEventCallback(quic_context* ctx, uint64_t conn_id, int32_t event,
                                         int32_t reason, void* user_data);
  static int32_t HandleStreamEventCallback(quic_context* ctx, uint64_t conn_id, uint32_t stream_id,
                                           int32_t event, int32_t reason, void* user_data);
  static int32_t HandleStreamRecvCallback(quic_context* ctx, uint64_t conn_id, uint32_t stream_id,
                                          const uint8_t* data, int32_t length, void* user_data);
  static void HandleLog(int32_t level, const char* line);

 private:
  QCQuic(VEXO::BASE::CVexoQueueRunner* runner, CVEXOTaskBase* task);
  // Posts `fn` to the task with a strong reference, when the wrapper lives.
  void PostToTask(std::function<void(QCQuic&)> fn);
  void OnConnectEvent(uint64_t conn_id, int32_t event, int32_t reason);

  VEXO::BASE::CVexoQueueRunner* const runner_;
  CVEXOTaskBase* const task_;
  quic_context* context_ = nullptr;
  uint64_t conn_id_ = 0;
  QCQuicEventSink* sink_ = nullptr;
  int last_event_ = QUIC_CONN_FAILED;
  std::string root_certs_;
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_QC_QUIC_H_
