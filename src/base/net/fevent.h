// The socket event set of an IO task thread.
//
// A set watches up to 64 sockets. Each registration names the events it
// wants (2 readable, 4 writable), which of them stay armed after they fire
// (the persistent mask; the others fire once), a procedure that receives the
// delivered events, an optional finaliser run exactly once when the entry is
// removed, and optionally a time-out. One pass (fevent_dispatch) polls the
// sockets and delivers:
//   1 time-out  the registration's deadline passed (monotonic milliseconds)
//   2 readable
//   4 writable
//   8 error     the socket failed (including a failed non-blocking connect,
//               read from the socket's pending error), or is not open
// A time-out or an error ends the registration. poll() is used, so
// descriptors of any value can be watched.
//
// Thread rules: a set belongs to one thread (an IO task's worker); every call
// but fevent_wakeup, fevent_bind_thread and fevent_destroy runs there only (no
// lock; checked with VEXO_DCHECK_RUN_ON). The set binds to the first thread
// that uses it, or to the one that calls fevent_bind_thread. fevent_wakeup
// is the one call any thread may make. Procedures may add, change or remove entries of the same
// set while a pass delivers: an entry removed and registered anew during a
// pass is not delivered the events collected for its old registration.
//
// Results are 0 or an error number, also stored in errno: 22 invalid
// argument, 17 registered already, 12 table full, 9 not registered.
#ifndef VEXO_BASE_NET_FEVENT_H_
#define VEXO_BASE_NET_FEVENT_H_

#include <cstdint>

#include "base/net/socket_api.h"

struct FEventSet;

enum FEventBits {
  kFEventTimeout = 1,
  kFEventRead = 2,
  kFEventWrite = 4,
  kFEventError = 8,
  kFEventAll = 255,
};

constexpr int kFEventCapacity = 64;

using FEventProc = void (*)(FEventSet* set, vexosocket_t socket, int events, void* data);
using FEventFinalizer = void (*)(FEventSet* set, vexosocket_t socket, void* data);

FEventSet* fevent_create();
// Frees the set; no procedure or finaliser runs.
void fevent_destroy(FEventSet* set);

// Registers without a deadline.
int fevent_add(FEventSet* set, vexosocket_t socket, int mask, int persist, FEventProc proc,
               void* data, FEventFinalizer finalizer);
// Registers one-shot (persistent mask 0); a time-out above 0 ms arms a
// deadline that long after now on the base runtime's monotonic clock.
int fevent_addonce(FEventSet* set, vexosocket_t socket, int mask, FEventProc proc, void* data,
                   int timeout_ms, FEventFinalizer finalizer);
bool fevent_exists(FEventSet* set, vexosocket_t socket);
// ORs bits into the wanted mask (the persistent mask is unchanged).
int fevent_addmask(FEventSet* set, vexosocket_t socket, int bits);
// Clears bits (255: all); an entry left without bits is removed and its
// finaliser runs inside this call.
int fevent_del(FEventSet* set, vexosocket_t socket, int bits);

// One pass without waiting. Returns the number of entries that fired.
int fevent_dispatch(FEventSet* set);
// One pass that first waits up to `max_wait_ms` (negative: no limit) for a
// socket event, the next deadline of an entry, or fevent_wakeup, whichever
// comes first. 0 waits not at all, like fevent_dispatch.
int fevent_dispatch_wait(FEventSet* set, int max_wait_ms);
// Cuts a wait of fevent_dispatch_wait short (or makes the next one return at
// once). Any thread; never blocks.
void fevent_wakeup(FEventSet* set);

int fevent_count(const FEventSet* set);

// Hands the set to the calling thread: an IO task's worker calls it when it
// starts, so that a task started again keeps its set.
void fevent_bind_thread(FEventSet* set);

#endif  // VEXO_BASE_NET_FEVENT_H_
