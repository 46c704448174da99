// One socket bound to the event set of the IO task thread that constructs
// it, turning the set's events into calls on a sink.
//
// Thread rule: a CVEXOFESocket is made, used and destroyed on one IO task
// thread (the one whose set it took); sink calls arrive there from the set's
// passes. Every call checks it (VEXO_DCHECK_RUN_ON(&socket) checks the
// constructing thread), also for classes that embed one. A sink may destroy the socket object
// inside any sink call: the registration holds a reference-counted proxy, whose owner pointer is
// cleared when the object goes, so nothing else is delivered to it.
#ifndef VEXO_BASE_NET_FE_SOCKET_H_
#define VEXO_BASE_NET_FE_SOCKET_H_

#include "base/net/fevent.h"
#include "base/net/socket_api.h"
#include "base/thread/ref_count.h"
#include "platform/thread_check.h"

class CVEXOTaskBase;
class CVEXOFESocket;

class CVEXOFESocketSink {
 public:
  virtual ~CVEXOFESocketSink() = default;
  virtual void OnRead() = 0;
  virtual void OnWrite() = 0;
  // The socket was closed (error, or peer close) before this call.
  virtual void OnClose() = 0;
  virtual void OnTimeout() {}
};

// The link from a registration to its socket object. Starts with one
// reference held by the socket; each registration holds one more.
class CFEventProxy : public CRefCountSafe {
 public:
  explicit CFEventProxy(CVEXOFESocket* owner) : owner_(owner) {}
  CVEXOFESocket* owner() const { return owner_; }
  void ClearOwner() { owner_ = nullptr; }

 private:
  CVEXOFESocket* owner_;
};

class CVEXOFESocket {
 public:
  // Takes the current IO task and its set; on any other thread the socket
  // has no set and every registration fails.
  CVEXOFESocket();
  virtual ~CVEXOFESocket();
  CVEXOFESocket(const CVEXOFESocket&) = delete;
  CVEXOFESocket& operator=(const CVEXOFESocket&) = delete;

  // Unregisters and closes a socket attached before, then keeps `s`.
  // Returns the result of that close (false when nothing was attached).
  bool Attach(vexosocket_t s);
  // Unregisters and closes; false when nothing was attached.
  bool Close();
  // Unregisters without closing and hands the socket back.
  vexosocket_t Detach();

  // Merges bits into the registration (remove: takes them off). Bits 16
  // stands for readable in listen style (no pending-bytes test). Readable
  // stays armed; writable fires once per arming. False without socket or
  // set, or when the set refuses.
  bool SetEvent(int bits, bool remove);
  // Replaces the registration with a one-shot one with a time-out in ms
  // (0: none).
  bool SetEventOnce(int bits, int timeout_ms);
  // Readable with no pending byte counts as closed by the peer (default on).
  void SetCheckAvailable(bool on) { check_available_ = on; }

  void SetSink(CVEXOFESocketSink* sink) { sink_ = sink; }
  vexosocket_t GetSocket() const { return socket_; }
  FEventSet* GetSet() const { return set_; }
  // The thread the socket belongs to (the constructing one).
  const vexo::platform::ThreadChecker& thread() const { return thread_; }

 private:
  static void OnEvent(FEventSet* set, vexosocket_t s, int events, void* data);
  static void ReleaseProxy(FEventSet* set, vexosocket_t s, void* data);
  void Unregister();

  bool check_available_ = true;
  bool listen_ = false;
  vexosocket_t socket_ = kVexoInvalidSocket;
  FEventSet* set_ = nullptr;
  CVEXOFESocketSink* sink_ = nullptr;
  CFEventProxy* proxy_;
  CVEXOTaskBase* task_ = nullptr;
  vexo::platform::ThreadChecker thread_{vexo::platform::ThreadChecker::Bind::kCurrentThread};
};

// For VEXO_DCHECK_RUN_ON(&socket): true on the socket's thread.
inline bool VexoRunsOnCurrentThread(const CVEXOFESocket* socket) {
  return socket->thread().IsCurrent();
}

#endif  // VEXO_BASE_NET_FE_SOCKET_H_
