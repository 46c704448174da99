/*
 * CVEXOFESocket owns one socket registered in the event set of the task that created it, and
 * forwards readiness events to its sink. Registrations do not point at the socket itself but at a
 * reference-counted CFEventProxy. Each new registration takes a proxy reference and passes
 * ReleaseProxy as the callback that gives it back. The destructor clears the proxy's owner, so a
 * callback still holding the proxy finds a null owner and does nothing. Methods check that they
 * run on the owning sequence.
 */
#include "base/net/fe_socket.h"

#include "base/thread/task_io.h"

// The task and event set are the ones current on the constructing thread. The task gets a
// reference here that the destructor releases.
CVEXOFESocket::CVEXOFESocket() : proxy_(new CFEventProxy(this)) {
  task_ = GetCurrentTaskBase();
  if (task_ != nullptr) task_->AddRef();
  set_ = GetCurrentTaskEventSet();
}

CVEXOFESocket::~CVEXOFESocket() {
  VEXO_DCHECK_RUN_ON(this);
  // The owner is cleared before the socket's own reference is dropped, so an event set that still
  // holds the proxy reaches no freed socket.
  proxy_->ClearOwner();
  proxy_->Release();
  proxy_ = nullptr;
  if (vexosocket_is_valid(socket_)) {
    Unregister();
    vexosocket_close(socket_);
    socket_ = kVexoInvalidSocket;
  }
  if (task_ != nullptr) task_->Release();
}

void CVEXOFESocket::Unregister() {
  if (set_ != nullptr && vexosocket_is_valid(socket_)) fevent_del(set_, socket_, kFEventAll);
}

bool CVEXOFESocket::Attach(vexosocket_t s) {
  VEXO_DCHECK_RUN_ON(this);
  bool closed = false;
  // Attach returns whether the previously held socket was closed, and false when none was held.
  if (vexosocket_is_valid(socket_)) {
    Unregister();
    closed = vexosocket_close(socket_);
  }
  socket_ = s;
  return closed;
}

bool CVEXOFESocket::Close() {
  VEXO_DCHECK_RUN_ON(this);
  if (!vexosocket_is_valid(socket_)) return false;
  Unregister();
  bool closed = vexosocket_close(socket_);
  socket_ = kVexoInvalidSocket;
  return closed;
}

vexosocket_t CVEXOFESocket::Detach() {
  VEXO_DCHECK_RUN_ON(this);
  vexosocket_t s = socket_;
  // The socket is returned open and no longer watched; closing it becomes the caller's job.
  Unregister();
  socket_ = kVexoInvalidSocket;
  return s;
}

bool CVEXOFESocket::SetEvent(int bits, bool remove) {
  VEXO_DCHECK_RUN_ON(this);
  if (!vexosocket_is_valid(socket_) || set_ == nullptr) return false;
  // Bits value 16 is a listen request. It is watched as a read, and listen_ makes OnEvent call
  // OnRead without checking the available bytes.
  if (bits == 16) {
    bits = kFEventRead;
    listen_ = !remove;
  }
  if (remove) return fevent_del(set_, socket_, bits) == 0;
  // An existing registration only widens its mask and takes no new proxy reference.
  if (fevent_exists(set_, socket_)) return fevent_addmask(set_, socket_, bits) == 0;
  // The reference is taken before registering and given back if registering fails.
  proxy_->AddRef();
  if (fevent_add(set_, socket_, bits, bits & ~kFEventWrite, &CVEXOFESocket::OnEvent, proxy_,
                 &CVEXOFESocket::ReleaseProxy) != 0) {
    proxy_->Release();
    return false;
  }
  return true;
}

bool CVEXOFESocket::SetEventOnce(int bits, int timeout_ms) {
  VEXO_DCHECK_RUN_ON(this);
  if (!vexosocket_is_valid(socket_) || set_ == nullptr) return false;
  // listen_ is reset on every one-shot registration, so an earlier listen request does not carry
  // over.
  listen_ = false;
  if (bits == 16) {
    bits = kFEventRead;
    listen_ = true;
  }
  proxy_->AddRef();
  if (fevent_addonce(set_, socket_, bits, &CVEXOFESocket::OnEvent, proxy_, timeout_ms,
                     &CVEXOFESocket::ReleaseProxy) == 0) {
    return true;
  }
  // When the first attempt fails, any existing registration is removed and the registration is
  // tried once more.
  fevent_del(set_, socket_, kFEventAll);
  if (fevent_addonce(set_, socket_, bits, &CVEXOFESocket::OnEvent, proxy_, timeout_ms,
                     &CVEXOFESocket::ReleaseProxy) == 0) {
    return true;
  }
  proxy_->Release();
  return false;
}

void CVEXOFESocket::OnEvent(FEventSet*, vexosocket_t, int events, void* data) {
  auto* proxy = static_cast<CFEventProxy*>(data);
  // An extra reference keeps the proxy alive even if a sink call destroys the socket, which
  // releases the socket's own reference.
  proxy->AddRef();
  CVEXOFESocket* owner = proxy->owner();
  if (owner != nullptr) {
    VEXO_DCHECK_RUN_ON(owner);
    if (events & kFEventError) {
      if (CVEXOFESocketSink* sink = owner->sink_) {
        // The socket is closed before OnClose, so the sink sees it already closed.
        owner->Close();
        sink->OnClose();
      }
    } else {
      if ((events & kFEventRead) && owner->sink_ != nullptr) {
        CVEXOFESocketSink* sink = owner->sink_;
        // On a non-listening socket with check_available_ set, a read event with no bytes
        // available is treated as the peer closing.
        if (owner->listen_ || !owner->check_available_ ||
            vexosocket_available(owner->socket_) > 0) {
          sink->OnRead();
        } else {
          owner->Close();
          sink->OnClose();
        }
      }
      // The owner is read again after each sink call, because that call may have destroyed the
      // socket and cleared the owner.
      owner = proxy->owner();
      if ((events & kFEventWrite) && owner != nullptr && owner->sink_ != nullptr) {
        owner->sink_->OnWrite();
      }
      owner = proxy->owner();
      if ((events & kFEventTimeout) && owner != nullptr && owner->sink_ != nullptr) {
        owner->sink_->OnTimeout();
      }
    }
  }
  proxy->Release();
}

void CVEXOFESocket::ReleaseProxy(FEventSet*, vexosocket_t, void* data) {
  static_cast<CFEventProxy*>(data)->Release();
}
