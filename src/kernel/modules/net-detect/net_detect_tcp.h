// QCNetDetectTCP: one TCP detection. It resolves the target, connects with
// the caller's time-out and exchanges the detect packets one at a time over
// the connection: the next request goes out only after the previous one was
// answered. Each request waits at most 2000 ms for its response (then the
// detection ends with kDetectNoAnswer). The target is reached over IPv4.
//
// Thread rule: made, started, driven and destroyed on one IO task thread
// (the connection library's "net"); the completion runs there, once, and
// may release the detector. Destroying a detector that has not finished
// closes its connection and timer without calling the completion.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_TCP_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_TCP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net/socket_interfaces.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-detect/net_detector.h"

class QCNetDetectTCP : public CVEXOITCPCnnSocketSink, public CVEXOITCPSocketSink, public CVEXOTimer {
 public:
  enum : uint32_t { kReplyTimer = 10003, kReplyTimeoutMs = 2000 };

  QCNetDetectTCP();
  ~QCNetDetectTCP() override;
  QCNetDetectTCP(const QCNetDetectTCP&) = delete;
  QCNetDetectTCP& operator=(const QCNetDetectTCP&) = delete;

  // False for an empty target or port 0 (the completion is then dropped).
  // Otherwise true, and the completion follows once, possibly before Start
  // returns (no address, a connect that cannot start).
  bool Start(uint32_t seq, const std::string& target, uint32_t port, bool resolve,
             uint32_t timeout_ms, const std::vector<VEXO::CONNECTION::VexoDetectPayload>& payloads,
             QCNetDetectCompletion completion);

 private:
  void OnConnect(bool ok, CVEXOITCPCnnSocket* connector, int reason) override;
  void OnRecv(CVEXOITCPSocket* socket) override;
  void OnSend(CVEXOITCPSocket* socket) override;
  void OnClose(CVEXOITCPSocket* socket) override;
  void OnTimer(uint32_t timer_id) override;

  // Builds and sends the next request; finishes when none is left (0) or the
  // send fails.
  void SendNext();
  bool Send();
  void Finish(int32_t code);
  void Close();

  QCNetDetectCompletion completion_;
  std::shared_ptr<QCNetDetectData> data_;
  std::unique_ptr<CVEXOITCPCnnSocket> connector_;
  std::unique_ptr<CVEXOITCPSocket> socket_;
  VEXO::CONNECTION::VexoDetectSample sample_;
  int64_t connect_start_ = 0;
  QCNetDetector detector_;
  CVEXOTaskBase* const task_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_TCP_H_
