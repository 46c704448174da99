/*
 * Keeps a table of registrations per thread, sorted by socket, and turns one poll() pass over it
 * into procedure calls. Insert, fevent_addmask and fevent_del edit the table in place.
 * fevent_dispatch_wait builds a poll list from the table and adds the wakeup descriptor when it
 * may block. It then copies out the entries that fired and delivers them one by one, finding each
 * entry again by socket because procedures may edit the table meanwhile. A global counter stamps
 * every registration, so a copied entry never reaches a newer registration of the same socket.
 */
#include "base/net/fevent.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log/base_report.h"
#include "base/thread/vexo_clock.h"
#include "platform/net_socket.h"
#include "platform/thread_check.h"

namespace net = vexo::platform::net;

namespace {

// One registration. mask holds the bits still wanted and persist the bits that stay armed after
// firing.
struct FEventEntry {
  vexosocket_t socket;
  int mask;
  int persist;
  FEventProc proc;
  FEventFinalizer finalizer;
  void* data;
  uint64_t deadline_ms;  // 0: none
  // Stamp from g_registration. Dispatch compares it to tell a collected entry from a newer
  // registration of the same socket.
  uint64_t registration;
};

// Shared by all sets and atomic because sets live on different threads.
std::atomic<uint64_t> g_registration{1};

// Stores the error number in errno as well, so callers may read either.
int Fail(int error) {
  errno = error;
  return error;
}

}  // namespace

// fevent_create registers each set as a clock waiter, so a clock change can end a wait in
// progress.
struct FEventSet final : public vexo::platform::ClockWaiter {
  FEventEntry entries[kFEventCapacity];
  int count = 0;
  int capacity = kFEventCapacity;
  net::WakeupFd wakeup;
  vexo::platform::ThreadChecker thread;

  // Ends a blocked poll, so the next pass works out its wait against the changed clock.
  void OnClockChanged() override { wakeup.Signal(); }

  // Index of the socket, or -(insertion point) - 1.
  int Find(vexosocket_t s) const {
    // Example: with sockets {3, 7, 9}, looking for 8, mid 1 (7) moves lo to 2 and mid 2 (9) moves
    // hi to 1. The result is -3, which Insert turns into slot 2.
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      if (entries[mid].socket == s) return mid;
      if (entries[mid].socket < s) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return -lo - 1;
  }

  void RemoveAt(int i) {
    // Shifts the tail down one slot. For the last entry the size is zero.
    std::memmove(&entries[i], &entries[i + 1], sizeof(FEventEntry) * (count - i - 1));
    --count;
  }
};

namespace {

int Insert(FEventSet* set, vexosocket_t s, int mask, int persist, FEventProc proc, void* data,
           uint64_t deadline, FEventFinalizer finalizer, const char* bad_argument_text) {
  // Checks run in this order: arguments, then duplicate, then full table. A duplicate socket on a
  // full table therefore reports 17.
  if (set == nullptr || mask == 0 || proc == nullptr || !vexosocket_is_valid(s)) {
    BaseReport(kBaseReportError, "fevent", __LINE__, "%s", bad_argument_text);
    return Fail(22);
  }
  VEXO_DCHECK_RUN_ON(&set->thread);
  int at = set->Find(s);
  if (at >= 0) {
    BaseReport(kBaseReportError, "fevent", __LINE__, "file aready existed!");
    return Fail(17);
  }
  if (set->count >= set->capacity) {
    BaseReport(kBaseReportError, "fevent", __LINE__, "out of memory!");
    return Fail(12);
  }
  at = -at - 1;
  // Opens the slot by moving the entries at and after it up one, which keeps the table sorted.
  std::memmove(&set->entries[at + 1], &set->entries[at], sizeof(FEventEntry) * (set->count - at));
  // fetch_add returns the old value, so the stamp is the counter after the increment.
  set->entries[at] = FEventEntry{s,         mask, persist,  proc,
                                 finalizer, data, deadline, g_registration.fetch_add(1) + 1};
  ++set->count;
  return 0;
}

}  // namespace

FEventSet* fevent_create() {
  auto* set = new FEventSet();
  vexo::platform::AddClockWaiter(set);
  return set;
}

void fevent_destroy(FEventSet* set) {
  if (set == nullptr) return;
  // Leaves the waiter list before the delete, so no clock change signals a freed set.
  vexo::platform::RemoveClockWaiter(set);
  delete set;
}

int fevent_add(FEventSet* set, vexosocket_t socket, int mask, int persist, FEventProc proc,
               void* data, FEventFinalizer finalizer) {
  return Insert(set, socket, mask, persist, proc, data, 0, finalizer, "add illegal argument!");
}

int fevent_addonce(FEventSet* set, vexosocket_t socket, int mask, FEventProc proc, void* data,
                   int timeout_ms, FEventFinalizer finalizer) {
  uint64_t deadline = 0;
  // A time-out of 0 or below leaves the deadline at 0, which means none.
  if (timeout_ms > 0) deadline = GetBaseClock().MonotonicMs() + static_cast<uint64_t>(timeout_ms);
  return Insert(set, socket, mask, 0, proc, data, deadline, finalizer, "addonce illegal argument!");
}

bool fevent_exists(FEventSet* set, vexosocket_t socket) {
  if (set == nullptr) return false;
  VEXO_DCHECK_RUN_ON(&set->thread);
  return set->Find(socket) >= 0;
}

int fevent_addmask(FEventSet* set, vexosocket_t socket, int bits) {
  if (set != nullptr) VEXO_DCHECK_RUN_ON(&set->thread);
  int i = set != nullptr ? set->Find(socket) : -1;
  if (i < 0) {
    BaseReport(kBaseReportError, "fevent", __LINE__, "file not found!");
    return Fail(9);
  }
  // Only the wanted mask grows. A bit outside persist still fires once.
  set->entries[i].mask |= bits;
  return 0;
}

int fevent_del(FEventSet* set, vexosocket_t socket, int bits) {
  if (set != nullptr) VEXO_DCHECK_RUN_ON(&set->thread);
  int i = set != nullptr ? set->Find(socket) : -1;
  if (i < 0) return Fail(9);
  FEventEntry& e = set->entries[i];
  e.mask &= ~bits;
  if (e.mask == 0) {
    // Copied out because RemoveAt overwrites the slot. The finaliser runs after removal, so it may
    // register the socket again.
    FEventFinalizer finalizer = e.finalizer;
    void* data = e.data;
    set->RemoveAt(i);
    if (finalizer != nullptr) finalizer(set, socket, data);
  }
  return 0;
}

int fevent_count(const FEventSet* set) {
  if (set == nullptr) return 0;
  VEXO_DCHECK_RUN_ON(&set->thread);
  return set->count;
}

void fevent_bind_thread(FEventSet* set) {
  if (set != nullptr) set->thread.BindToCurrentThread();
}

void fevent_wakeup(FEventSet* set) {
  if (set != nullptr) set->wakeup.Signal();
}

int fevent_dispatch(FEventSet* set) { return fevent_dispatch_wait(set, 0); }

int fevent_dispatch_wait(FEventSet* set, int max_wait_ms) {
  if (set == nullptr) return 0;
  VEXO_DCHECK_RUN_ON(&set->thread);
  // Nothing is watched and no wait was asked for, so the pass skips the poll.
  if (set->count == 0 && max_wait_ms == 0) return 0;
  vexo::platform::Clock& clock = GetBaseClock();

  // The extra slot is for the wakeup descriptor.
  net::PollEntry polls[kFEventCapacity + 1];
  const int n = set->count;
  uint64_t earliest = 0;
  for (int i = 0; i < n; ++i) {
    const FEventEntry& e = set->entries[i];
    polls[i].fd = e.socket;
    polls[i].events = static_cast<short>(((e.mask & kFEventRead) ? net::kPollIn : 0) |
                                         ((e.mask & kFEventWrite) ? net::kPollOut : 0));
    polls[i].revents = 0;
    if (e.deadline_ms != 0 && (earliest == 0 || e.deadline_ms < earliest)) {
      earliest = e.deadline_ms;
    }
  }
  int wait = max_wait_ms;  // negative: no limit
  if (wait != 0 && earliest != 0) {
    // A result of 0 turns the wait into 0, so poll returns at once. A negative result leaves the
    // wait as asked.
    int64_t until = clock.RealWaitMs(earliest);
    if (until >= 0 && (wait < 0 || until < wait)) wait = static_cast<int>(until);
  }
  int total = n;
  // The wakeup descriptor is watched only when the pass may block, and it sits at index n.
  if (wait != 0) {
    polls[total].fd = set->wakeup.fd();
    polls[total].events = net::kPollIn;
    polls[total].revents = 0;
    ++total;
  }
  int r = net::Poll(polls, static_cast<size_t>(total), wait);
  // Drained even when poll failed, so a signal already seen does not cut the next wait short.
  if (wait != 0 && polls[n].revents != 0) set->wakeup.Drain();
  if (r < 0) return 0;  // interrupted or out of memory: nothing happened this pass
  // Only the wakeup descriptor was watched.
  if (n == 0) return 0;
  const uint64_t now = clock.MonotonicMs();

  // Fired entries are copied out first because procedures may insert or remove entries, which
  // shifts indexes during delivery.
  struct Fired {
    vexosocket_t socket;
    int bits;
    FEventProc proc;
    FEventFinalizer finalizer;
    void* data;
    uint64_t registration;
  };
  Fired fired[kFEventCapacity];
  int fired_count = 0;
  for (int i = 0; i < n; ++i) {
    const FEventEntry& e = set->entries[i];
    const short rv = polls[i].revents;
    int bits = 0;
    // An error or an invalid descriptor wins over every other bit, whatever the mask.
    if (rv & (net::kPollError | net::kPollInvalid)) {
      bits = kFEventError;
    } else {
      if ((rv & net::kPollIn) && (e.mask & kFEventRead)) bits |= kFEventRead;
      if ((rv & net::kPollOut) && (e.mask & kFEventWrite)) {
        // A failed connect also reads as writable: its pending error tells.
        if (net::TakePendingError(e.socket) > 0) {
          bits = kFEventError;
        } else {
          bits |= kFEventWrite;
        }
      }
      // Hang-up with no read wanted would otherwise never be seen.
      if (bits == 0 && (rv & net::kPollHangUp) && !(e.mask & kFEventRead)) bits = kFEventError;
    }
    // The deadline is checked only when nothing else fired, so a socket event in the same pass
    // wins over the time-out.
    if (bits == 0 && e.deadline_ms != 0 && now >= e.deadline_ms) bits = kFEventTimeout;
    if (bits != 0) {
      fired[fired_count++] = Fired{e.socket, bits, e.proc, e.finalizer, e.data, e.registration};
    }
  }

  for (int k = 0; k < fired_count; ++k) {
    const Fired& f = fired[k];
    int i = set->Find(f.socket);
    // Skips entries removed earlier in this pass, or removed and registered anew with a new stamp.
    if (i < 0 || set->entries[i].registration != f.registration) continue;
    FEventEntry& e = set->entries[i];
    // Masked by the current mask because an earlier procedure may have cleared bits. Example: read
    // and write fired but write was deleted meanwhile, so only read is delivered.
    int delivered = f.bits & (e.mask | kFEventTimeout | kFEventError);
    if (f.bits & (kFEventTimeout | kFEventError)) {
      // A mask of 0 removes the entry after the procedure, unless the procedure adds bits back
      // with fevent_addmask.
      e.mask = 0;
    } else {
      // One-shot bits are cleared before the call so the procedure can re-arm them.
      if ((delivered & kFEventRead) && !(e.persist & kFEventRead)) e.mask &= ~kFEventRead;
      if ((delivered & kFEventWrite) && !(e.persist & kFEventWrite)) e.mask &= ~kFEventWrite;
    }
    f.proc(set, f.socket, delivered, f.data);
    // Looked up again because the procedure may have moved or removed the entry.
    i = set->Find(f.socket);
    if (i >= 0 && set->entries[i].registration == f.registration && set->entries[i].mask == 0) {
      set->RemoveAt(i);
      if (f.finalizer != nullptr) f.finalizer(set, f.socket, f.data);
    }
  }
  // Counts every collected entry, including those skipped as stale.
  return fired_count;
}
