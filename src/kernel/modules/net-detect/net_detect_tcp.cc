/*
 * Drives one TCP detection as a chain of callbacks on one task. Start resolves the target and
 * begins a connect whose outcome arrives in OnConnect, which moves the handle into a TCP socket
 * and sends the first request. Each matched response in OnRecv adds a sample and sends the next;
 * the reply timer, a close, or a send or decode failure ends it. Finish is the single exit: it
 * stamps the record, tears everything down through Close and hands the record to the completion.
 */
#include "kernel/modules/net-detect/net_detect_tcp.h"

#include <utility>

#include "base/log/conn_log.h"
#include "base/thread/vexo_clock.h"
#include "platform/thread_check.h"

#define TCP_LOG(level, ...) ConnLogf(level, "QCNetDetectTCP", "NetDetect", __LINE__, __VA_ARGS__)

namespace {
int64_t NowMs() { return static_cast<int64_t>(GetSystemTimeMs()); }
}  // namespace

// The task is taken from the constructing thread and every later thread check compares against it,
// so the detector must be constructed on its IO task.
QCNetDetectTCP::QCNetDetectTCP() : task_(GetCurrentTaskBase()) {}

QCNetDetectTCP::~QCNetDetectTCP() {
  VEXO_DCHECK_RUN_ON(task_);
  StopTimerCalls();
  Close();
}

bool QCNetDetectTCP::Start(uint32_t seq, const std::string& target, uint32_t port, bool resolve,
                           uint32_t timeout_ms,
                           const std::vector<VEXO::CONNECTION::VexoDetectPayload>& payloads,
                           QCNetDetectCompletion completion) {
  VEXO_DCHECK_RUN_ON(task_);
  if (target.empty() || port == 0) {
    TCP_LOG(kConnLogError, "start tcp detect faild. invalid param. ip:%s, port:%d", target.c_str(),
            static_cast<int>(port));
    return false;
  }
  completion_ = std::move(completion);
  data_ = std::make_shared<QCNetDetectData>();
  data_->begin = NowMs();
  data_->seq = seq;
  data_->ip = target;
  data_->port = port;
  detector_.SetPayloads(payloads);
  data_->dns_begin = NowMs();
  std::string address;
  int family = 0;
  const bool found = QCNetDetector::GetAddressIP(resolve, target, &address, &family);
  data_->dns_end = NowMs();
  if (!found) {
    Finish(kDetectNoAddress);
    return true;
  }
  connector_.reset(CreateTCPCnnSocket());
  if (connector_) connector_->SetSink(this);
  // If the connect cannot start, the sink is cleared before the connector is dropped, and the
  // detection finishes before Start returns.
  if (!connector_ || !connector_->Connect(address.c_str(), static_cast<uint16_t>(port),
                                          static_cast<int>(timeout_ms))) {
    if (connector_) connector_->SetSink(nullptr);
    connector_.reset();
    Finish(kDetectConnectFailed);
    return true;
  }
  connect_start_ = NowMs();
  return true;
}

void QCNetDetectTCP::OnConnect(bool ok, CVEXOITCPCnnSocket*, int) {
  VEXO_DCHECK_RUN_ON(task_);
  // Measured from just after Connect returned: started at 1000 ms and reported at 1045 ms gives
  // 45.
  data_->connect_time = static_cast<uint32_t>(NowMs() - connect_start_);
  connect_start_ = 0;
  if (!ok) {
    Finish(kDetectConnectFailed);
    return;
  }
  if (!connector_) {
    Finish(kDetectUnexpectedConnect);
    return;
  }
  socket_.reset(CreateTCPSocket());
  if (!socket_) {
    Finish(kDetectConnectFailed);
    return;
  }
  socket_->SetSink(this);
  // The connected handle moves from the connector to the new socket; only after that is the
  // connector unhooked and released.
  socket_->Attach(connector_->Detach());
  socket_->SetEvent(6, false);
  connector_->SetSink(nullptr);
  connector_.reset();
  SendNext();
}

void QCNetDetectTCP::SendNext() {
  if (!detector_.BuildNext()) {
    Finish(kDetectOk);
    return;
  }
  if (!Send()) {
    Finish(kDetectSendFailed);
    return;
  }
  sample_ = {};
  sample_.send_time = NowMs();
  SetTimer(kReplyTimeoutMs, kReplyTimer, true);
}

bool QCNetDetectTCP::Send() {
  const std::string& pending = detector_.SendBuffer();
  if (pending.empty()) return true;
  const int sent = socket_->Send(pending.data(), static_cast<int>(pending.size()));
  if (sent < 0) {
    TCP_LOG(kConnLogError, "send to tcp socket failed");
    return false;
  }
  // Sent bytes leave the detector's buffer. If some remain, or none went out, OnSend later calls
  // Send again for the rest: 100 pending and 60 sent leave 40.
  size_t left = pending.size();
  if (sent > 0) left = detector_.ConsumeSend(static_cast<size_t>(sent));
  if (left > 0 || sent == 0) socket_->SetEvent(4, false);
  return true;
}

void QCNetDetectTCP::OnSend(CVEXOITCPSocket*) {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_) return;
  if (!Send()) Finish(kDetectSendFailed);
}

void QCNetDetectTCP::OnRecv(CVEXOITCPSocket*) {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_) return;
  // All readable bytes are drained into one string, but OnRecvData takes at most one packet per
  // call; bytes of a following packet wait in the detector.
  std::string bytes;
  for (;;) {
    const int available = socket_->Available();
    if (available <= 0) break;
    std::string chunk(static_cast<size_t>(available), '\0');
    const int n = socket_->Recv(chunk.data(), available);
    if (n <= 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
  const QCNetDetector::RecvResult r =
      detector_.OnRecvData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (r.code != 0) {
    Finish(r.code);
    return;
  }
  if (!r.matched) return;
  KillTimer(kReplyTimer);
  sample_.echo = r.echo;
  sample_.recv_time = NowMs();
  sample_.code = 0;
  data_->samples.push_back(std::move(sample_));
  // Reset after the move so the next exchange starts from a defined, empty sample.
  sample_ = {};
  SendNext();
}

void QCNetDetectTCP::OnClose(CVEXOITCPSocket*) {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_) return;
  TCP_LOG(kConnLogError, "tcp socket is closed");
  Finish(kDetectClosed);
}

void QCNetDetectTCP::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(task_);
  // Timer calls after Close are ignored. An unanswered request is recorded with recv_time 0 and
  // ends the whole detection.
  if (timer_id != kReplyTimer || !socket_) return;
  sample_.code = kDetectNoAnswer;
  data_->samples.push_back(std::move(sample_));
  sample_ = {};
  Finish(kDetectNoAnswer);
}

void QCNetDetectTCP::Close() {
  KillTimer(kAllTimers);
  if (connector_) {
    connector_->SetSink(nullptr);
    connector_.reset();
  }
  if (socket_) {
    socket_->SetSink(nullptr);
    socket_->Close();
    socket_.reset();
  }
  detector_.Reset();
}

void QCNetDetectTCP::Finish(int32_t code) {
  data_->end = NowMs();
  data_->code = code;
  Close();
  // The completion is moved out and cleared, and the record is held locally, because the
  // completion may release this detector; a second Finish calls nothing.
  QCNetDetectCompletion completion = std::move(completion_);
  completion_ = nullptr;
  std::shared_ptr<QCNetDetectData> data = data_;
  if (completion) completion(std::move(data));
}
