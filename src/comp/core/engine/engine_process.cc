/*
 * Keeps one process-wide state shared by every engine: the capture settings and two factory
 * tables, behind one mutex that each function takes. Registering a factory grows its table to fit
 * the channel and raises a length shared by both tables. GrowFactoryTables later extends only the
 * tables that received a registration up to the requested count.
 */
#include "comp/core/engine/engine_process.h"

#include <mutex>
#include <vector>

#include "comp/core/engine_log.h"

namespace AVE {

namespace {

struct ProcessState {
  std::mutex lock;
  ProcessCaptureSettings capture;
  // A table exists once a factory was registered in it.
  bool media_exists = false;
  bool vfilter_exists = false;
  std::vector<IMediaCaptureFactory*> media;
  std::vector<IVideoFilterFactory*> vfilter;
  // The largest size either table has reached; one counter serves both tables.
  unsigned length = 0;
};

ProcessState& State() {
  // Allocated on first call and never deleted, so it stays valid through process exit.
  static ProcessState* state = new ProcessState();
  return *state;
}

template <typename T>
void Place(std::vector<T*>* table, unsigned* length, int channel, T* factory) {
  // Example: channel 3 on an empty table resizes it to 4 null slots and stores slot 3, and length
  // becomes at least 4. A later registration overwrites the slot, and nullptr clears it.
  if (table->size() <= static_cast<unsigned>(channel)) table->resize(channel + 1, nullptr);
  (*table)[channel] = factory;
  if (*length < table->size()) *length = static_cast<unsigned>(table->size());
}

}  // namespace

void SetExternalDeviceFlag(bool external) {
  LogPrint("[INFO] engine -- Adevice external set flag (%d)\n", external ? 1 : 0);
  std::lock_guard<std::mutex> lock(State().lock);
  State().capture.external_main = external;
}

void SetAudioSrcForAuxiliaryPublishChannel(int source) {
  LogPrint("[INFO] engine -- SetAudioSrcForAuxiliaryPublishChannel:%d\n", source);
  std::lock_guard<std::mutex> lock(State().lock);
  State().capture.aux_source = source;
}

ProcessCaptureSettings GetProcessCaptureSettings() {
  std::lock_guard<std::mutex> lock(State().lock);
  return State().capture;
}

void ResetProcessCaptureSettings() {
  std::lock_guard<std::mutex> lock(State().lock);
  State().capture = ProcessCaptureSettings();
}

void SetMediaCaptureFactory(int channel, IMediaCaptureFactory* factory) {
  // Negative channels are ignored. Registering marks the table as existing even when factory is
  // nullptr.
  if (channel < 0) return;
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  state.media_exists = true;
  Place(&state.media, &state.length, channel, factory);
}

void SetVideoFilterFactory(int channel, IVideoFilterFactory* factory) {
  if (channel < 0) return;
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  state.vfilter_exists = true;
  Place(&state.vfilter, &state.length, channel, factory);
}

bool HasMediaCaptureFactory(int channel) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  // False for a negative channel, a channel past the table's end, or a cleared slot.
  return channel >= 0 && static_cast<unsigned>(channel) < state.media.size() &&
         state.media[channel] != nullptr;
}

void GrowFactoryTables(unsigned count) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> lock(state.lock);
  // Example: length 2 and count 4 with only media registered grows media to 4 slots and logs 4
  // lines. The filter table stays empty, and length becomes 4. A count at or below length changes
  // nothing.
  if (count <= state.length) return;
  if (state.media_exists) {
    state.media.resize(count, nullptr);
    for (unsigned k = 0; k < count; ++k) {
      LogPrint("[INFO] engine -- media factory:|%d|%p|\n", static_cast<int>(k),
               static_cast<void*>(state.media[k]));
    }
  }
  if (state.vfilter_exists) {
    state.vfilter.resize(count, nullptr);
    for (unsigned k = 0; k < count; ++k) {
      LogPrint("[INFO] engine -- vfiler factory:|%d|%p|\n", static_cast<int>(k),
               static_cast<void*>(state.vfilter[k]));
    }
  }
  state.length = count;
}

}  // namespace AVE
