// QCNetDetectUDP: one UDP detection. It resolves the target and exchanges
// the detect packets as datagrams, one at a time, each with a reply time-out
// of 2000 ms; an unanswered packet becomes a sample with kDetectNoAnswer and
// the next one follows. The final code is that of the last packet. Only
// datagrams from the target's address count. An IPv6 target is sent to as
// IPv6, an IPv4 one through the dual-stack socket's IPv4 path.
//
// Thread rule: made, started, driven and destroyed on one IO task thread
// (the connection library's "net"); the completion runs there, once, and
// may release the detector. Destroying a detector that has not finished
// closes its socket and timer without calling the completion.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_UDP_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_UDP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net/socket_interfaces.h"
#include "base/thread/task_base.h"
#include "base/thread/vexo_timer.h"
#include "kernel/modules/net-detect/net_detector.h"

class QCNetDetectUDP : public CVEXOIUDPSocketSink, public CVEXOTimer {
 public:
  enum : uint32_t { kReplyTimer = 10003, kReplyTimeoutMs = 2000 };

  QCNetDetectUDP();
  ~QCNetDetectUDP() override;
  QCNetDetectUDP(const QCNetDetectUDP&) = delete;
  QCNetDetectUDP& operator=(const QCNetDetectUDP&) = delete;

  // As QCNetDetectTCP::Start; `timeout_ms` is not used. A socket that cannot
  // be made finishes with kDetectRefused.
  bool Start(uint32_t seq, const std::string& target, uint32_t port, bool resolve,
             uint32_t timeout_ms, const std::vector<VEXO::CONNECTION::VexoDetectPayload>& payloads,
             QCNetDetectCompletion completion);

 private:
  void OnCreate(bool ok, uint16_t port, CVEXOIUDPSocket* socket) override;
  void OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t from_port,
              CVEXOIUDPSocket* socket) override;
  void OnTimer(uint32_t timer_id) override;

  // Sends the next packet, or finishes with `code_if_none` when none is left.
  void SendNext(int32_t code_if_none);
  void Finish(int32_t code);
  void Close();

  std::string address_;
  int family_ = 2;
  uint16_t port_ = 0;
  QCNetDetector detector_;
  std::shared_ptr<QCNetDetectData> data_;
  QCNetDetectCompletion completion_;
  std::unique_ptr<CVEXOIUDPSocket> socket_;
  VEXO::CONNECTION::VexoDetectSample sample_;
  CVEXOTaskBase* const task_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_UDP_H_
