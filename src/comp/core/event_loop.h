// CEventLoop: an event-wait thread. Owners add events (auto-reset: one set
// stays set until the loop serves it, two sets before the loop wakes run the
// handler once), start the loop, and set an entry's event to have its
// handler run on the loop's thread. Handlers of different entries run one
// after another, never at the same time; when several events are set, the
// lowest entry is served first. Entry 0 is the loop's own wake event.
//
// Thread rules: AddEvent, Start and Stop belong to the owner, and AddEvent
// comes before Start (the table has no lock). Any thread may set an entry's
// event. Handlers run on the loop's thread; Stop waits for a handler in
// progress.
#ifndef VEXO_COMP_CORE_EVENT_LOOP_H_
#define VEXO_COMP_CORE_EVENT_LOOP_H_

#include <atomic>

#include "comp/core/engine_thread.h"

namespace vexo::platform::net {
class WakeupFd;
struct PollEntry;
}  // namespace vexo::platform::net

namespace AVE {

class CEventLoop {
 public:
  struct Entry;
  // Called as handler(context, entry) on the loop's thread.
  using Handler = void (*)(void* context, Entry* entry);

  struct Entry {
    void* context = nullptr;
    Handler handler = nullptr;
    vexo::platform::net::WakeupFd* event = nullptr;

    // Sets the entry's event: its handler runs once on the loop's thread.
    // Any thread.
    void Set();
  };

  // Room for n + 1 entries when that is more than 1, else 5 (entry 0
  // included).
  explicit CEventLoop(int n);
  // Stops the loop and closes every event.
  ~CEventLoop();
  CEventLoop(const CEventLoop&) = delete;
  CEventLoop& operator=(const CEventLoop&) = delete;

  // Takes the next free entry with a new, unset event; null when the table
  // is full (or no event can be created). Before Start.
  Entry* AddEvent(Handler handler, void* context);

  // Starts waiting on the entries' events on a thread named `name`. 0; -1
  // when the thread cannot be created or the wake event is missing.
  int Start(const char* name);

  // Ends the loop (after a handler in progress) and its thread.
  void Stop();

  // True on the loop's thread (in a handler).
  bool IsCurrent() const { return thread_.IsCurrent(); }
  int Capacity() const { return capacity_; }
  int Count() const { return count_; }

 private:
  static int Run(void* self);
  static void Ignore(void* context, Entry* entry);

  CCmdThread thread_;
  int capacity_;
  int count_ = 1;
  vexo::platform::net::PollEntry* handles_;
  Entry* entries_;
  std::atomic<bool> stopped_{true};
};

// For VEXO_DCHECK_RUN_ON: true in the loop's handlers.
inline bool VexoRunsOnCurrentThread(const CEventLoop* loop) { return loop->IsCurrent(); }

}  // namespace AVE

#endif  // VEXO_COMP_CORE_EVENT_LOOP_H_
