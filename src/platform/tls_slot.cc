/*
 * Gives each thread its own pointer per process-wide slot index. A mutex-guarded table marks
 * indices as used and gives each allocation a fresh nonzero generation. Each thread keeps a
 * thread_local array of (generation, value) pairs. SetTlsSlot stamps the thread's entry with the
 * slot's current generation, and GetTlsSlot returns the value only while that stamp still matches,
 * so freeing or reallocating an index hides every thread's old value without touching that
 * thread's storage.
 */
#include "platform/tls_slot.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vexo::platform {

namespace {

// Each allocation of a slot gets a new generation number, so that a value a
// thread stored under an earlier allocation of the same index reads as null.
struct SlotTable {
  std::mutex mutex;
  std::atomic<std::uint32_t> generation[kTlsSlotCount] = {};
  bool used[kTlsSlotCount] = {};
  // Starts at 1 because generation 0 marks a free slot, and a never-written thread_local entry is
  // zero-initialised, so it cannot match an allocated slot.
  std::uint32_t next_generation = 1;
};

SlotTable& Table() {
  // Allocated once and never deleted, so the table is never destroyed while the process runs.
  static SlotTable* table = new SlotTable;
  return *table;
}

struct ThreadValue {
  std::uint32_t generation;
  void* value;
};

thread_local ThreadValue t_values[kTlsSlotCount];

}  // namespace

int AllocTlsSlot() {
  SlotTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (int i = 0; i < kTlsSlotCount; ++i) {
    if (!table.used[i]) {
      table.used[i] = true;
      table.generation[i].store(table.next_generation++, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void FreeTlsSlot(int slot) {
  if (slot < 0 || slot >= kTlsSlotCount) return;
  SlotTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.used[slot] = false;
  table.generation[slot].store(0, std::memory_order_release);
}

bool SetTlsSlot(int slot, void* value) {
  if (slot < 0 || slot >= kTlsSlotCount) return false;
  std::uint32_t generation = Table().generation[slot].load(std::memory_order_acquire);
  if (generation == 0) return false;
  t_values[slot] = ThreadValue{generation, value};
  return true;
}

void* GetTlsSlot(int slot) {
  if (slot < 0 || slot >= kTlsSlotCount) return nullptr;
  std::uint32_t generation = Table().generation[slot].load(std::memory_order_acquire);
  const ThreadValue& v = t_values[slot];
  if (generation == 0 || v.generation != generation) return nullptr;
  return v.value;
}

}  // namespace vexo::platform
