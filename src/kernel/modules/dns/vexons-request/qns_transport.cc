/*
 * Holds the state shared by one request's transports. A typed entry such as GetEntrances wraps its
 * typed callback into a Deliver and calls Start. Start checks the call, stores the id and Deliver,
 * arms the deadline timer and calls the subclass's SendRequest. Frames the subclass receives go
 * through HandleFrame: redirects go to HandleRedirect, which re-points the server and resends, and
 * answers go to HandleAnswer, which decodes, matches the id and delivers. OnTimer and Fail end the
 * request with an error record, and DeliverResult is the single exit that calls the Deliver at
 * most once.
 */
#include "kernel/modules/dns/vexons-request/qns_transport.h"

#include "base/net/conn_utility.h"
#include "base/net/socket_api.h"
#include "base/thread/task_io.h"
#include "kernel/modules/dns/vexons-request/dns_log.h"
#include "kernel/modules/dns/vexons-request/qns_codec.h"

namespace {

// A new record of the kind's answer type.
std::shared_ptr<QNSResultHead> MakeRecord(QCQNSReqType kind) {
  // Records are created with the concrete type of the kind so that the static_pointer_cast in
  // Typed is valid; a value outside these cases gets a bare head.
  switch (kind) {
    case kQNSReqEntrances:
      return std::make_shared<QNSEntrancesResult>();
    case kQNSReqResolveDomain:
      return std::make_shared<QNSResolveResult>();
    case kQNSReqDetectConfig:
      return std::make_shared<QNSDetectConfigResult>();
    case kQNSReqNtpAddrs:
      return std::make_shared<QNSNtpAddrsResult>();
    case kQNSReqDispatch:
      return std::make_shared<QNSDispatchResult>();
    case kQNSReqServerAddrs:
      return std::make_shared<QNSServerAddrsResult>();
  }
  return std::make_shared<QNSResultHead>();
}

// Decodes an answer frame of the kind into a new record of its type.
std::shared_ptr<QNSResultHead> DecodeAnswer(QCQNSReqType kind, const uint8_t* data, size_t size,
                                            std::string& request_id) {
  // The decoder fills request_id with the id the answer carries, which HandleAnswer compares with
  // the stored one.
  std::shared_ptr<QNSResultHead> record = MakeRecord(kind);
  switch (kind) {
    case kQNSReqEntrances:
      QNSCodec::DecodeEntrances(data, size, request_id,
                                static_cast<QNSEntrancesResult*>(record.get()));
      break;
    case kQNSReqResolveDomain:
      QNSCodec::DecodeResolveDomain(data, size, request_id,
                                    static_cast<QNSResolveResult*>(record.get()));
      break;
    case kQNSReqDetectConfig:
      QNSCodec::DecodeDetectConfigAddr(data, size, request_id,
                                       static_cast<QNSDetectConfigResult*>(record.get()));
      break;
    case kQNSReqNtpAddrs:
      QNSCodec::DecodeNtpAddrs(data, size, request_id,
                               static_cast<QNSNtpAddrsResult*>(record.get()));
      break;
    case kQNSReqDispatch:
      QNSCodec::DecodeAccesshubDispatch(data, size, request_id,
                                        static_cast<QNSDispatchResult*>(record.get()));
      break;
    case kQNSReqServerAddrs:
      QNSCodec::DecodeVexoNSAddrs(data, size, request_id,
                                  static_cast<QNSServerAddrsResult*>(record.get()));
      break;
  }
  return record;
}

// The cast is sound because the wrapper for kind K is stored only when Start accepts K == kind_,
// and every delivered record comes from MakeRecord(kind_).
template <typename Result>
std::function<void(const std::shared_ptr<QNSResultHead>&)> Typed(
    std::function<void(const std::shared_ptr<Result>&)> callback) {
  return [callback = std::move(callback)](const std::shared_ptr<QNSResultHead>& record) {
    callback(std::static_pointer_cast<Result>(record));
  };
}

}  // namespace

QCQNSTransport::QCQNSTransport(QCQNSReqType kind, QCNAAppInfo head, const char* cls,
                               QNSTransport transport, uint32_t timer_offset)
    : kind_(kind),
      head_(std::move(head)),
      cls_(cls),
      transport_(transport),
      timer_offset_(timer_offset) {}

QCQNSTransport::~QCQNSTransport() {
  VEXO_DCHECK_RUN_ON(&thread_);
  KillTimer(kAllTimers);
}

bool QCQNSTransport::SetServerAddress(QCIPAddress address, uint16_t port) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // An empty ip or port 0 is refused without changing the stored server.
  if (address.ip.empty() || port == 0) return false;
  ResolvedAddressList resolved;
  vexo::strutf8 error;
  // The first resolved entry is used. If resolving fails or yields no entries, the given ip and
  // family are kept as they are.
  if (ResolveHost(address.ip.c_str(), &resolved, nullptr, &error) && resolved.count > 0) {
    const vexo::strutf8& first = resolved.entries[0].ip;
    ip_.assign(first.data() != nullptr ? first.data() : "", first.length());
    family_ = static_cast<int32_t>(resolved.entries[0].family);
  } else {
    ip_ = std::move(address.ip);
    family_ = address.family;
  }
  port_ = port;
  return true;
}

bool QCQNSTransport::GetEntrances(const std::string& request_id, uint32_t timeout_ms,
                                  QNSEntranceOptions options, QNSEntrancesCallback callback) {
  OnRequestOperation(kQNSReqEntrances);
  // The flag is taken before the callback is wrapped, because the wrapper lambda is never empty
  // even when the callback is.
  const bool set = static_cast<bool>(callback);
  // The options are stored only for a request of this kind not yet started, so a rejected call
  // cannot alter a running request's frame.
  if (kind_ == kQNSReqEntrances && !started_) options_ = options;
  return Start(kQNSReqEntrances, request_id, timeout_ms, set, Typed(std::move(callback)));
}

bool QCQNSTransport::ResolveDomain(const std::string& request_id, uint32_t timeout_ms,
                                   const std::string& domain, QNSResolveCallback callback) {
  OnRequestOperation(kQNSReqResolveDomain);
  const bool set = static_cast<bool>(callback);
  // As with the entrance options, the domain is kept only for an unstarted resolve request.
  if (kind_ == kQNSReqResolveDomain && !started_) domain_ = domain;
  return Start(kQNSReqResolveDomain, request_id, timeout_ms, set, Typed(std::move(callback)));
}

bool QCQNSTransport::GetDetectConfigAddr(const std::string& request_id, uint32_t timeout_ms,
                                         QNSDetectConfigCallback callback) {
  OnRequestOperation(kQNSReqDetectConfig);
  const bool set = static_cast<bool>(callback);
  return Start(kQNSReqDetectConfig, request_id, timeout_ms, set, Typed(std::move(callback)));
}

bool QCQNSTransport::GetNtpAddrs(const std::string& request_id, uint32_t timeout_ms,
                                 QNSNtpAddrsCallback callback) {
  OnRequestOperation(kQNSReqNtpAddrs);
  const bool set = static_cast<bool>(callback);
  return Start(kQNSReqNtpAddrs, request_id, timeout_ms, set, Typed(std::move(callback)));
}

bool QCQNSTransport::AccesshubDispatch(const std::string& request_id, uint32_t timeout_ms,
                                       QNSDispatchCallback callback) {
  OnRequestOperation(kQNSReqDispatch);
  const bool set = static_cast<bool>(callback);
  return Start(kQNSReqDispatch, request_id, timeout_ms, set, Typed(std::move(callback)));
}

bool QCQNSTransport::GetVexoNSAddrs(const std::string& request_id, uint32_t timeout_ms,
                                    QNSServerAddrsCallback callback) {
  OnRequestOperation(kQNSReqServerAddrs);
  const bool set = static_cast<bool>(callback);
  return Start(kQNSReqServerAddrs, request_id, timeout_ms, set, Typed(std::move(callback)));
}

bool QCQNSTransport::Start(QCQNSReqType operation_kind, const std::string& request_id,
                           uint32_t timeout_ms, bool callback_set, Deliver deliver) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Checks run in order: kind, id and callback, already started, IO task. A refusal leaves the
  // object untouched apart from OnRequestOperation.
  if (operation_kind != kind_) {
    DNS_LOG(kVexoLogInfo, cls_, "type %d is wrong", static_cast<int>(kind_));
    return false;
  }
  if (request_id.empty() || !callback_set) {
    // Only the log level differs: it is an error for TCP kinds ordered at or after
    // kQNSReqDetectConfig, and info otherwise.
    const bool tcp_short_kind = transport_ == kQNSTransportTcp && kind_ >= kQNSReqDetectConfig;
    DNS_LOG(tcp_short_kind ? kVexoLogError : kVexoLogInfo, cls_, "requestId %s or delegate is null",
            request_id.c_str());
    return false;
  }
  if (started_) {
    DNS_LOG(kVexoLogError, cls_, "requestId %s, a request was already started", request_id.c_str());
    return false;
  }
  if (GetCurrentTaskEventSet() == nullptr) {
    DNS_LOG(kVexoLogError, cls_, "requestId %s, not on an IO task", request_id.c_str());
    return false;
  }
  // started_ is never cleared, so each object serves exactly one request.
  started_ = true;
  request_id_ = request_id;
  deliver_ = std::move(deliver);
  timer_seq_ = QCUtility::NextSeq();
  // The timer id combines a fresh sequence number with this transport's offset, so OnTimer can
  // tell its own deadline from other timers.
  SetTimer(timeout_ms, timer_seq_ + timer_offset_, true);
  // SendRequest reports no failure; a request that never goes out ends at this deadline.
  SendRequest();
  return true;
}

std::string QCQNSTransport::EncodeRequest() const {
  switch (kind_) {
    case kQNSReqEntrances:
      return QNSCodec::EncodeGetEntrances(request_id_, options_[0], options_[1], head_);
    case kQNSReqResolveDomain:
      return QNSCodec::EncodeResolveDomain(request_id_, domain_, head_);
    case kQNSReqDetectConfig:
      return QNSCodec::EncodeGetDetectConfigAddr(request_id_, head_);
    case kQNSReqNtpAddrs:
      return QNSCodec::EncodeGetNtpAddrs(request_id_, head_);
    case kQNSReqDispatch:
      return QNSCodec::EncodeAccesshubDispatch(request_id_, head_);
    case kQNSReqServerAddrs:
      return QNSCodec::EncodeGetVexoNSAddrs(request_id_, head_);
  }
  return std::string();
}

bool QCQNSTransport::HandleFrame(const uint8_t* data, size_t size) {
  VEXO_DCHECK_RUN_ON(&thread_);
  uint16_t command = 0;
  uint16_t body = 0;
  // With deliver_ empty the result was already given, so further frames are ignored. False tells
  // the reader to keep going.
  if (!deliver_ || !QNSCodec::ReadHead(data, size, &command, &body)) return false;
  if (command == kQNSCmdRedirect) return HandleRedirect(data, size);
  switch (command) {
    case kQNSCmdGetEntrancesAnswer:
    case kQNSCmdResolveDomainAnswer:
    case kQNSCmdGetDetectConfigAddrAnswer:
    case kQNSCmdGetNtpAddrsAnswer:
    case kQNSCmdAccesshubDispatchAnswer:
    case kQNSCmdGetVexoNSAddrsAnswer:
      return HandleAnswer(data, size, command);
    default:
      return false;  // not an answer of this protocol
  }
}

bool QCQNSTransport::HandleAnswer(const uint8_t* data, size_t size, uint16_t command) {
  // An answer to another kind of question has no callback here.
  if (command != QNSCodec::AnswerCommand(kind_)) return false;
  std::string answer_id;
  std::shared_ptr<QNSResultHead> record = DecodeAnswer(kind_, data, size, answer_id);
  // A failing answer is delivered before the id check, so it ends the request even when its id
  // differs.
  if (record->code != kQNSOk) {
    DNS_LOG(kVexoLogError, cls_, "error:%d", record->code);
    DeliverResult(record);
    return true;
  }
  // An answer carrying a different id is ignored and reading continues.
  if (answer_id != request_id_) {
    if (transport_ == kQNSTransportTcp && command == kQNSCmdGetVexoNSAddrsAnswer) {
      DNS_LOG(kVexoLogInfo, cls_, "unmatched request. recv requestId:%s, expect requestId:%s",
              answer_id.c_str(), request_id_.c_str());
    } else {
      DNS_LOG(kVexoLogInfo, cls_, "requestId %s isn't match %s", answer_id.c_str(),
              request_id_.c_str());
    }
    return false;
  }
  DeliverResult(record);
  return true;
}

bool QCQNSTransport::HandleRedirect(const uint8_t* data, size_t size) {
  QNSResultHead head;
  std::vector<QCQNSAddress> servers;
  std::string answer_id;
  QNSCodec::DecodeRedirect(data, size, answer_id, &head, servers);
  // A failing redirect is delivered as a record of the kind's own type, so the typed callback's
  // cast still holds.
  if (head.code != kQNSOk) {
    DNS_LOG(kVexoLogError, cls_, "error:%d", head.code);
    std::shared_ptr<QNSResultHead> record = MakeRecord(kind_);
    record->code = head.code;
    record->message = head.message;
    DeliverResult(record);
    return true;
  }
  if (answer_id != request_id_) {
    DNS_LOG(kVexoLogInfo, cls_, "requestId %s isn't match %s", answer_id.c_str(),
            request_id_.c_str());
    return false;
  }
  // The last entry of this transport with an ip wins. For example, entries [udp A, tcp B, tcp C]
  // on TCP pick C.
  const QCQNSAddress* kept = nullptr;
  for (const QCQNSAddress& s : servers) {
    if (s.transport == transport_ && !s.ip.empty()) kept = &s;
  }
  DNS_LOG(kVexoLogInfo, cls_, "redirect ip:%s, port:%d", kept != nullptr ? kept->ip.c_str() : "",
          kept != nullptr ? kept->port : 0);
  // No usable entry, or a port outside 1..65535, ends the request with kQNSEmptyRedirect.
  if (kept == nullptr || kept->port <= 0 || kept->port > 65535) {
    Fail(kQNSEmptyRedirect);
    return true;
  }
  // The ip and port were already checked, so the stored server does change here.
  SetServerAddress(QCIPAddress{kept->ip, kept->family}, static_cast<uint16_t>(kept->port));
  SendRequest();  // same id; the deadline stands
  return true;
}

void QCQNSTransport::OnTimer(uint32_t timer_id) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Timers with any other id are ignored.
  if (timer_id == timer_seq_ + timer_offset_) Fail(kQNSTimeout);
}

void QCQNSTransport::Fail(int32_t code) {
  std::shared_ptr<QNSResultHead> record = MakeRecord(kind_);
  record->code = code;
  record->message = QNSErrorText(code);
  DeliverResult(record);
}

void QCQNSTransport::DeliverResult(const std::shared_ptr<QNSResultHead>& record) {
  // The timer is killed first so the deadline cannot fire after delivery. Deliver is moved out and
  // cleared before the call because the callback may delete this, and no member is touched
  // afterwards.
  KillTimer(kAllTimers);
  Deliver deliver = std::move(deliver_);
  deliver_ = nullptr;
  if (deliver) deliver(record);
}
