/*
 * Bridges one libcurl socket to the calling IO task's event set: SetEvent registers interests, the
 * set calls the static EventCallback, and OnEvent hands each reported bit to the sink.
 * Registrations hold a reference-counted proxy instead of the socket; the destructor clears it, so
 * late callbacks find no socket and stop. Close unregisters but never closes the descriptor.
 */
#include "kernel/modules/http/http_socket.h"

#include "base/log/log_writer.h"
#include "base/strings/format_string.h"
#include "base/thread/task_base.h"
#include "base/thread/task_io.h"

namespace {
constexpr char kModule[] = "QCHttpSocket";
}

QCHttpSocket::QCHttpSocket() : proxy_(new QCHttpSocketProxy(this)) {
  if (GetCurrentTaskBase() != nullptr) set_ = GetCurrentTaskEventSet();
  if (set_ == nullptr) {
    QCWriteLog(MakeLogTags("HttpReq"), kVexoLogWarning, kModule, __LINE__,
               "No task when fevent callback");
  }
}

QCHttpSocket::~QCHttpSocket() {
  VEXO_DCHECK_RUN_ON(this);
  // Clearing before releasing makes any callback still holding the proxy see a null socket.
  proxy_->Clear();
  proxy_->Release();
  proxy_ = nullptr;
}

bool QCHttpSocket::SetEvent(int mask, bool remove) {
  VEXO_DCHECK_RUN_ON(this);
  if (!vexosocket_is_valid(socket_) || set_ == nullptr) return false;
  const int both = kFEventRead | kFEventWrite;
  if (remove) return fevent_del(set_, socket_, mask == both ? kFEventAll : mask) == 0;
  if (fevent_exists(set_, socket_)) return fevent_addmask(set_, socket_, mask) == 0;
  // This reference belongs to the registration; ReleaseProxy drops it when the set ends the
  // registration, or the failure path below does.
  proxy_->AddRef();
  // With both bits everything persists; otherwise write is removed from the persistent mask and
  // fires once.
  const int persist = mask == both ? kFEventAll : (mask & ~kFEventWrite);
  if (fevent_add(set_, socket_, mask, persist, &QCHttpSocket::EventCallback, proxy_,
                 &QCHttpSocket::ReleaseProxy) != 0) {
    proxy_->Release();
    return false;
  }
  return true;
}

void QCHttpSocket::Close() {
  VEXO_DCHECK_RUN_ON(this);
  if (!vexosocket_is_valid(socket_)) return;
  if (set_ != nullptr) fevent_del(set_, socket_, kFEventAll);
  socket_ = kVexoInvalidSocket;
}

void QCHttpSocket::EventCallback(FEventSet*, vexosocket_t reported, int events, void* data) {
  auto* proxy = static_cast<QCHttpSocketProxy*>(data);
  // Holding a reference and re-reading socket() per bit stops delivery as soon as a handler
  // destroys the socket, e.g. a read that ends the transfer skips the write bit.
  proxy->AddRef();
  for (int bit : {kFEventRead, kFEventWrite, kFEventTimeout, kFEventError}) {
    if ((events & bit) == 0) continue;
    QCHttpSocket* socket = proxy->socket();
    if (socket == nullptr) break;
    socket->OnEvent(reported, bit);
  }
  proxy->Release();
}

void QCHttpSocket::ReleaseProxy(FEventSet*, vexosocket_t, void* data) {
  static_cast<QCHttpSocketProxy*>(data)->Release();
}

void QCHttpSocket::OnEvent(vexosocket_t reported, int event) {
  VEXO_DCHECK_RUN_ON(this);
  // An error bit is only logged here; the default branch below hands it to OnError.
  if (event == kFEventError) {
    QCWriteLog(MakeLogTags("HttpReq"), kVexoLogError, kModule, __LINE__,
               FormatString("event except:%x", event));
  }
  QCHttpSocketSink* sink = sink_;
  if (sink == nullptr) return;
  switch (event) {
    case kFEventRead:
      sink->OnRead(socket_, reported, event);
      break;
    case kFEventWrite:
      sink->OnWrite(socket_, reported, event);
      break;
    case kFEventTimeout:
      sink->OnTimeout(socket_, reported, event);
      break;
    default:
      sink->OnError(socket_, reported, event);
      break;
  }
}
