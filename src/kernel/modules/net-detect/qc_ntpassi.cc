/*
 * Runs the SNTP sample series for one server name. Start resolves the name and arms the send
 * timer. Each send arms the reply timer, and a reply or that timer adds one sample. Schedule then
 * arms the next send or reports once to the owner. IsConsistent, GetScore and GetResult read the
 * kept samples afterwards, all on the construction thread, which is checked.
 */
#include "kernel/modules/net-detect/qc_ntpassi.h"

#include <cmath>
#include <utility>

#include "base/log/conn_log.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/net-detect/ip_text.h"
#include "platform/thread_check.h"

#define NTPASSI_LOG(level, ...) ConnLogf(level, "QCNtpassi", "ntp", __LINE__, __VA_ARGS__)

QCNtpassi::QCNtpassi(std::string domain, uint32_t max_samples, uint32_t min_samples,
                     uint32_t min_replies, uint32_t poll_interval_ms, uint32_t reply_timeout_ms,
                     uint32_t good_deviation_ms)
    : domain_(std::move(domain)),
      max_samples_(max_samples),
      min_samples_(min_samples),
      min_replies_(min_replies),
      poll_interval_ms_(poll_interval_ms),
      reply_timeout_ms_(reply_timeout_ms),
      good_deviation_ms_(good_deviation_ms),
      random_(std::random_device{}()),
      task_(GetCurrentTaskBase()) {
  samples_.reserve(min_samples_);
}

QCNtpassi::~QCNtpassi() {
  VEXO_DCHECK_RUN_ON(task_);
  StopTimerCalls();
  Stop();
}

bool QCNtpassi::Start() {
  VEXO_DCHECK_RUN_ON(task_);
  // Stop runs first so a restart drops the previous socket, samples and best deviation; finished_
  // is cleared after it because Stop leaves it alone.
  Stop();
  finished_ = false;
  // Blocks this thread for up to 2000 ms; only the first resolved address is used.
  QCDNSResult dns = QCDNS::GetInstance()->Resolve(domain_, 2000, true);
  if (dns.ips.empty()) {
    NTPASSI_LOG(kConnLogInfo, "GetAddressIP faoiled. dns is empty");
    return false;
  }
  address_ = dns.ips[0].ip;
  family_ = dns.ips[0].family;
  socket_.reset(CreateUDPSocket());
  if (!socket_) return false;
  socket_->SetSink(this);
  if (!socket_->Create(0, "", 0)) {
    socket_->SetSink(nullptr);
    socket_.reset();
    return false;
  }
  // The first delay is 0 to 500 per mille of the poll interval, so 0-500 ms with the default 1000
  // ms.
  Schedule(true);
  return true;
}

void QCNtpassi::Stop() {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_) return;
  socket_->SetSink(nullptr);
  socket_->Close();
  socket_.reset();
  samples_.clear();
  best_deviation_ = kNtpSentinel;
}

void QCNtpassi::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_ || finished_) return;
  if (timer_id == kSendTimer) {
    SendRequest();
  } else if (timer_id == kReplyTimer) {
    // A timeout counts toward the sample total but neither as a reply nor as valid.
    Append(NtpSample::Timeout());
    Schedule(false);
  }
}

void QCNtpassi::SendRequest() {
  uint8_t packet[kNtpPacketSize];
  // Each send overwrites t1_, so a reply still carrying an older originate time is refused as
  // stale.
  t1_ = NtpNow();
  BuildNtpRequest(t1_, packet);
  socket_->SendTo6(address_.c_str(), family_, kNtpPort, packet, static_cast<int>(sizeof(packet)));
  SetTimer(reply_timeout_ms_, kReplyTimer, true);
}

void QCNtpassi::OnCreate(bool, uint16_t, CVEXOIUDPSocket*) {}

void QCNtpassi::OnRecv(const uint8_t* data, int length, const char* from_ip, uint16_t,
                       CVEXOIUDPSocket*) {
  VEXO_DCHECK_RUN_ON(task_);
  if (!socket_ || finished_) return;
  if (from_ip == nullptr || !SameIpAddress(from_ip, address_)) {
    NTPASSI_LOG(kConnLogWarning, "ignore datagram from %s, server %s is %s",
                from_ip ? from_ip : "", domain_.c_str(), address_.c_str());
    return;
  }
  const NtpTimestamp t4 = NtpNow();
  if (samples_.size() >= max_samples_) {
    NTPASSI_LOG(kConnLogInfo, "handle Recv failed. %s buffer is full", domain_.c_str());
    return;
  }
  NtpReply reply;
  const NtpReplyCheck check =
      CheckNtpReply(data, length < 0 ? 0 : static_cast<size_t>(length), t1_, &reply);
  // A wrongly sized datagram still ends this request: its sample is invalid but counts as a reply,
  // since only timeouts carry the negative sentinel.
  if (check == NtpReplyCheck::kWrongLength) {
    NTPASSI_LOG(kConnLogError, "handle Recv failed. %s recv does not match expectations, uDataLen:%d",
                domain_.c_str(), length);
    KillTimer(kReplyTimer);
    Append(NtpSample::Invalid());
    Schedule(false);
    return;
  }
  // Stale replies are dropped and the reply timer stays armed, so the matching reply or the
  // timeout still closes the request.
  if (check == NtpReplyCheck::kStaleOriginate) {
    NTPASSI_LOG(kConnLogWarning, "decode packet failed. %s ntpClientSendTime Mismatch",
                domain_.c_str());
    return;
  }
  KillTimer(kReplyTimer);
  if (check == NtpReplyCheck::kUnusable) {
    Append(NtpSample::Invalid());
    Schedule(false);
    return;
  }
  NtpSample s;
  // rtt is the round trip minus the server's hold time, and offset is the mean of the two one-way
  // differences. With t1 0, receive 10.1, transmit 10.2 and t4 0.5, rtt is 0.5 - 0.1 = 0.4 s and
  // offset is (10.1 + 9.7) / 2 = 9.9 s.
  s.rtt = NtpDiffSeconds(t4, t1_) - NtpDiffSeconds(reply.transmit, reply.receive);
  s.offset = (NtpDiffSeconds(reply.receive, t1_) + NtpDiffSeconds(reply.transmit, t4)) * 0.5;
  s.dispersion = reply.dispersion_ms;
  // Half the rtt in ms plus dispersion: rtt 0.04 s with dispersion 10 ms gives 30 ms.
  const double deviation = s.Deviation();
  // Ties are passed on too; starting at the sentinel lets the first usable sample through.
  if (deviation <= best_deviation_) {
    best_deviation_ = deviation;
    if (owner_ != nullptr) owner_->OnSample(s.offset, deviation);
  }
  Append(s);
  Schedule(false);
}

void QCNtpassi::Append(const NtpSample& sample) { samples_.push_back(sample); }

uint32_t QCNtpassi::RandomSpread() { return static_cast<uint32_t>(random_() % 501); }

uint32_t QCNtpassi::CountValid() const {
  uint32_t n = 0;
  for (const NtpSample& s : samples_) n += s.IsValid() ? 1 : 0;
  return n;
}

void QCNtpassi::Schedule(bool first) {
  const uint32_t n = static_cast<uint32_t>(samples_.size());
  uint32_t replies = 0;
  for (const NtpSample& s : samples_) replies += s.IsReply() ? 1 : 0;
  // Sampling continues below the cap while either minimum is unmet, so with the defaults (8, 8, 5)
  // a run ends at exactly 8 samples. With cap 10, minimum 6 and 5 replies, 6 samples holding 4
  // replies go on until a fifth reply or the tenth sample.
  if (n < max_samples_ && (n < min_samples_ || replies < min_replies_)) {
    // Later requests wait 750 to 1250 per mille of the interval; the product is formed in 64 bits
    // because 1250 times a large interval exceeds 32 bits.
    const uint32_t spread = RandomSpread() + (first ? 0 : 750);
    SetTimer(static_cast<uint32_t>((static_cast<uint64_t>(spread) * poll_interval_ms_) / 1000),
             kSendTimer, true);
    return;
  }
  if (owner_ == nullptr) return;
  finished_ = true;
  const uint32_t valid = CountValid();
  int32_t code = kNtpOk;
  if (replies < min_replies_) {
    code = kNtpTooFewReplies;
  } else if (valid < min_replies_ || valid == 0 || !IsConsistent()) {
    code = kNtpInconsistent;
  }
  owner_->OnServerDone(code);
}

// Consistent when the mean valid offset is under 50 ms, or else when it exceeds twice the
// population standard deviation. Offsets 0.1, 0.3, -0.1, 0.2, 0.0 give mean 0.1 against 2 × 0.141,
// so they are inconsistent. Offsets 1.0, 1.1, 0.9, 1.0, 1.0 give 1.0 > 0.126, so they are
// consistent.
bool QCNtpassi::IsConsistent() const {
  const uint32_t valid = CountValid();
  if (valid < min_replies_ || valid == 0) return false;
  double sum = 0;
  for (const NtpSample& s : samples_) {
    if (s.IsValid()) sum += s.offset;
  }
  const double mean = sum / valid;
  if (std::fabs(mean) < 0.05) return true;
  double squares = 0;
  for (const NtpSample& s : samples_) {
    if (s.IsValid()) squares += (s.offset - mean) * (s.offset - mean);
  }
  return std::fabs(mean) > 2.0 * std::sqrt(squares / valid);
}

double QCNtpassi::GetScore() const {
  // A best deviation within the good threshold is the score by itself; otherwise the score is the
  // mean deviation of the valid samples, or the sentinel when there are none.
  if (best_deviation_ <= static_cast<double>(good_deviation_ms_)) return best_deviation_;
  const uint32_t valid = CountValid();
  if (valid == 0) return kNtpSentinel;
  double sum = 0;
  for (const NtpSample& s : samples_) {
    if (s.IsValid()) sum += s.Deviation();
  }
  return sum / valid;
}

double QCNtpassi::GetResult(double* deviation) const {
  // With a good best deviation, the newest valid sample with exactly that deviation supplies the
  // offset; the exact compare matches because Deviation() is computed the same way as when the
  // best was stored.
  if (best_deviation_ <= static_cast<double>(good_deviation_ms_)) {
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
      if (it->IsValid() && it->Deviation() == best_deviation_) {
        if (deviation != nullptr) *deviation = best_deviation_;
        return it->offset;
      }
    }
  }
  // Otherwise offset and deviation are means over the valid samples, both 0 when none is valid.
  const uint32_t valid = CountValid();
  double offsets = 0;
  double deviations = 0;
  for (const NtpSample& s : samples_) {
    if (!s.IsValid()) continue;
    offsets += s.offset;
    deviations += s.Deviation();
  }
  if (deviation != nullptr) *deviation = valid == 0 ? 0 : deviations / valid;
  return valid == 0 ? 0 : offsets / valid;
}

void QCNtpassi::Dump() const {
  std::string list;
  char item[128];
  for (const NtpSample& s : samples_) {
    if (!list.empty()) list += ", ";
    if (s.IsTimeout()) {
      list += "[TIMEOUT]";
    } else if (!s.IsValid()) {
      list += "[INVALID]";
    } else {
      snprintf(item, sizeof(item), "[%.4f#%.6f#%.2f]", s.offset, s.rtt, s.dispersion);
      list += item;
    }
  }
  NTPASSI_LOG(kConnLogInfo, "Dump. m_domain:%s, m_offset#rtt#dispersion: %s", domain_.c_str(),
              list.c_str());
}
