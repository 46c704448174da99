/*
 * CEventLoop keeps two parallel arrays, so that entry i's wake-up descriptor is polled through
 * handles_[i]. Run polls the first count_ handles without time-out, drains the lowest ready one,
 * calls its handler and polls again. Entry 0 holds the loop's own wake event: Stop raises stopped_
 * and then sets it, so a blocked poll returns and Run exits.
 */
#include "comp/core/event_loop.h"

#include "comp/core/engine_log.h"
#include "platform/net_socket.h"

namespace AVE {

namespace net = vexo::platform::net;

void CEventLoop::Entry::Set() {
  if (event != nullptr) event->Signal();
}

CEventLoop::CEventLoop(int n)
    : capacity_(n + 1 > 1 ? n + 1 : 5),
      handles_(new net::PollEntry[capacity_]),
      entries_(new Entry[capacity_]) {
  auto* wake = new net::WakeupFd();
  if (wake->valid()) {
    entries_[0] = Entry{this, &CEventLoop::Ignore, wake};
    handles_[0].fd = wake->fd();
    handles_[0].events = net::kPollIn;
  } else {
    LogPrintLevel(kLogError, "[ERROR] event-loop -- cannot create the wake event\n");
    delete wake;
  }
}

CEventLoop::~CEventLoop() {
  Stop();
  thread_.Stop();
  for (int i = 0; i < capacity_; ++i) delete entries_[i].event;
  delete[] entries_;
  delete[] handles_;
}

CEventLoop::Entry* CEventLoop::AddEvent(Handler handler, void* context) {
  if (count_ >= capacity_) return nullptr;
  Entry& entry = entries_[count_];
  delete entry.event;
  entry.event = nullptr;
  auto* event = new net::WakeupFd();
  if (!event->valid()) {
    LogPrintLevel(kLogError, "[ERROR] event-loop -- cannot create event %d\n", count_);
    delete event;
    return nullptr;
  }
  entry = Entry{context, handler, event};
  handles_[count_].fd = event->fd();
  handles_[count_].events = net::kPollIn;
  ++count_;
  return &entry;
}

int CEventLoop::Start(const char* name) {
  if (entries_[0].event == nullptr) return -1;
  stopped_.store(false, std::memory_order_release);
  if (thread_.Start(name, kPriorityNormal) != 0 ||
      thread_.Post(this, &CEventLoop::Run, nullptr, nullptr) != 0) {
    stopped_.store(true, std::memory_order_release);
    thread_.Stop();
    return -1;
  }
  return 0;
}

void CEventLoop::Stop() {
  stopped_.store(true, std::memory_order_release);
  entries_[0].Set();
  thread_.Stop();
}

void CEventLoop::Ignore(void*, Entry*) {}

int CEventLoop::Run(void* raw) {
  auto* self = static_cast<CEventLoop*>(raw);
  VEXO_DCHECK_RUN_ON(self);
  // Read once, so entries added after Start are never polled.
  const int count = self->count_;
  for (;;) {
    for (int i = 0; i < count; ++i) self->handles_[i].revents = 0;
    const int ready = net::Poll(self->handles_, count, -1);
    // Checked after every wake and before serving, so a Stop ends the loop even when other events
    // are set too.
    if (self->stopped_.load(std::memory_order_acquire)) return 0;
    if (ready <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if ((self->handles_[i].revents & net::kPollIn) == 0) continue;
      Entry& entry = self->entries_[i];
      // Draining resets the event, so several sets before this point run the handler only once.
      entry.event->Drain();
      if (entry.handler != nullptr) entry.handler(entry.context, &entry);
      // Serves one entry per poll and then polls again; this gives lower entries priority.
      break;
    }
  }
}

}  // namespace AVE
