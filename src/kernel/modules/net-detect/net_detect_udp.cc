/*
 * Drives one UDP detection on one task. Start resolves the target once into address_ and family_,
 * opens a socket and sends the first packet. Each packet then ends either in OnRecv with an
 * answered sample or in OnTimer with an unanswered one, and both move on to the next packet. When
 * the payloads run out, Finish sorts the samples and hands the record to the completion.
 */
#include "kernel/modules/net-detect/net_detect_udp.h"

#include <algorithm>
#include <utility>

#include "base/log/conn_log.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-detect/ip_text.h"
#include "platform/thread_check.h"

#define UDP_LOG(level, ...) ConnLogf(level, "QCNetDetectUDP", "NetDetect", __LINE__, __VA_ARGS__)

namespace {
int64_t NowMs() { return static_cast<int64_t>(GetSystemTimeMs()); }
}  // namespace

QCNetDetectUDP::QCNetDetectUDP() : task_(GetCurrentTaskBase()) {}

QCNetDetectUDP::~QCNetDetectUDP() {
  VEXO_DCHECK_RUN_ON(task_);
  StopTimerCalls();
  Close();
}

bool QCNetDetectUDP::Start(uint32_t seq, const std::string& target, uint32_t port, bool resolve,
                           uint32_t, const std::vector<VEXO::CONNECTION::VexoDetectPayload>& payloads,
                           QCNetDetectCompletion completion) {
  VEXO_DCHECK_RUN_ON(task_);
  if (target.empty() || port == 0) {
    UDP_LOG(kConnLogError, "start udp detect faild. invalid param. ip:%s, port:%d", target.c_str(),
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
  const bool found = QCNetDetector::GetAddressIP(resolve, target, &address_, &family_);
  data_->dns_end = NowMs();
  if (!found) {
    Finish(kDetectNoAddress);
    return true;
  }
  port_ = static_cast<uint16_t>(port);
  socket_.reset(CreateUDPSocket());
  if (socket_) socket_->SetSink(this);
  if (!socket_ || !socket_->Create(0, "", 0)) {
    UDP_LOG(kConnLogError, "create udp socket failed");
    Finish(kDetectRefused);
    return true;
  }
  // With no payloads, this finishes with 0 before Start returns.
  SendNext(kDetectOk);
  return true;
}

void QCNetDetectUDP::SendNext(int32_t code_if_none) {
  if (!detector_.BuildNext()) {
    Finish(code_if_none);
    return;
  }
  // One datagram carries exactly one packet, so the whole send buffer is consumed at once.
  const std::string packet = detector_.SendBuffer();
  detector_.ConsumeSend(packet.size());
  // Family 23 is passed through; every other value is sent as 2.
  const int family = family_ == 23 ? 23 : 2;
  socket_->SendTo6(address_.c_str(), family, port_, packet.data(), static_cast<int>(packet.size()));
  sample_ = {};
  sample_.send_time = NowMs();
  SetTimer(kReplyTimeoutMs, kReplyTimer, true);
}

void QCNetDetectUDP::OnCreate(bool, uint16_t, CVEXOIUDPSocket*) {}

void QCNetDetectUDP::OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t,
                            CVEXOIUDPSocket*) {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_) return;
  if (from_ip == nullptr || !SameIpAddress(from_ip, address_)) {
    UDP_LOG(kConnLogWarning, "ignore datagram from %s, target %s", from_ip ? from_ip : "",
            address_.c_str());
    return;
  }
  const QCNetDetector::RecvResult r =
      detector_.OnRecvData(data, length < 0 ? 0 : static_cast<size_t>(length));
  if (r.code != 0) {
    Finish(r.code);
    return;
  }
  if (!r.matched) return;
  KillTimer(kReplyTimer);
  sample_.code = 0;
  sample_.echo = r.echo;
  sample_.recv_time = NowMs();
  data_->samples.push_back(std::move(sample_));
  sample_ = {};
  SendNext(kDetectOk);
}

void QCNetDetectUDP::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(task_);
  if (timer_id != kReplyTimer || !socket_) return;
  sample_.code = kDetectNoAnswer;
  data_->samples.push_back(std::move(sample_));
  sample_ = {};
  // Unlike TCP, the detection goes on, and the code passed is the result only if this was the last
  // packet. With three packets, an unanswered second and an answered third give 0.
  SendNext(kDetectNoAnswer);
}

void QCNetDetectUDP::Close() {
  KillTimer(kAllTimers);
  if (socket_) {
    socket_->SetSink(nullptr);
    socket_->Close();
    socket_.reset();
  }
  detector_.Reset();
}

void QCNetDetectUDP::Finish(int32_t code) {
  data_->end = NowMs();
  data_->code = code;
  Close();
  // Samples carry only 0 or kDetectNoAnswer, so the stable sort puts answered ones first, each
  // group keeping its send order.
  std::stable_sort(data_->samples.begin(), data_->samples.end(),
                   [](const auto& a, const auto& b) { return a.code < b.code; });
  QCNetDetectCompletion completion = std::move(completion_);
  completion_ = nullptr;
  std::shared_ptr<QCNetDetectData> data = data_;
  if (completion) completion(std::move(data));
}
