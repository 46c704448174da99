// QCHttpSocket: puts the socket of one HTTP transfer into the event set of
// the IO task that runs the HTTP module ("hc") and turns the set's readiness
// events into calls on a sink (the transfer client).
//
// libcurl owns the descriptor: the socket never closes it, it only registers
// and unregisters it. Registrations hold a reference-counted proxy, never the
// socket itself, so a socket destroyed while an event is being delivered (the
// sink may destroy it from inside OnRead) receives nothing further.
//
// Interests: SetEvent(6) makes read and write persistent; any other mask
// registers its read interest as persistent and its write interest as
// one-shot (after one write event only read remains). An error event (8) is
// logged ("event except:%x") and handed to the sink's OnError; the event set
// has already ended the registration.
//
// Thread rule: made, used and destroyed on one IO task thread (the one whose
// event set it takes); the set calls back there. Checked with
// VEXO_DCHECK_RUN_ON.
#ifndef VEXO_KERNEL_MODULES_HTTP_HTTP_SOCKET_H_
#define VEXO_KERNEL_MODULES_HTTP_HTTP_SOCKET_H_

#include "base/net/fevent.h"
#include "base/net/socket_api.h"
#include "base/thread/ref_count.h"
#include "platform/thread_check.h"

class QCHttpSocket;

// What the socket calls; each receives the attached handle, the handle the
// event set reported and the event bit.
class QCHttpSocketSink {
 public:
  virtual ~QCHttpSocketSink() = default;
  virtual void OnRead(vexosocket_t socket, vexosocket_t reported, int event) = 0;
  virtual void OnWrite(vexosocket_t socket, vexosocket_t reported, int event) = 0;
  virtual void OnTimeout(vexosocket_t socket, vexosocket_t reported, int event) = 0;
  // The socket failed or was closed under the transfer.
  virtual void OnError(vexosocket_t socket, vexosocket_t reported, int event) = 0;
};

// The registrations' link to their socket; cleared when the socket goes.
class QCHttpSocketProxy : public CRefCountSafe {
 public:
  explicit QCHttpSocketProxy(QCHttpSocket* socket) : socket_(socket) {}
  QCHttpSocket* socket() const { return socket_; }
  void Clear() { socket_ = nullptr; }

 private:
  QCHttpSocket* socket_;
};

class QCHttpSocket {
 public:
  // Takes the calling thread's event set; without one it logs "No task when
  // fevent callback" and can never register.
  QCHttpSocket();
  // Detaches the proxy; does not unregister (call Close first).
  virtual ~QCHttpSocket();
  QCHttpSocket(const QCHttpSocket&) = delete;
  QCHttpSocket& operator=(const QCHttpSocket&) = delete;

  // Plain stores. Close the old handle before attaching another.
  void SetSocket(vexosocket_t socket) { socket_ = socket; }
  void SetSink(QCHttpSocketSink* sink) { sink_ = sink; }
  vexosocket_t socket() const { return socket_; }
  FEventSet* event_set() const { return set_; }

  // Adds (or with `remove` takes away; 6 = all) interest bits: 2 read, 4
  // write. False without handle or event set, or when the set refuses (a
  // full set, for one).
  bool SetEvent(int mask, bool remove);
  // Unregisters every interest of a valid handle; the handle becomes -1.
  void Close();

  const vexo::platform::ThreadChecker& thread() const { return thread_; }

 private:
  static void EventCallback(FEventSet* set, vexosocket_t reported, int events, void* data);
  static void ReleaseProxy(FEventSet* set, vexosocket_t socket, void* data);
  void OnEvent(vexosocket_t reported, int event);

  vexosocket_t socket_ = kVexoInvalidSocket;
  FEventSet* set_ = nullptr;
  QCHttpSocketSink* sink_ = nullptr;
  QCHttpSocketProxy* proxy_;
  vexo::platform::ThreadChecker thread_{vexo::platform::ThreadChecker::Bind::kCurrentThread};
};

inline bool VexoRunsOnCurrentThread(const QCHttpSocket* socket) {
  return socket->thread().IsCurrent();
}

#endif  // VEXO_KERNEL_MODULES_HTTP_HTTP_SOCKET_H_
