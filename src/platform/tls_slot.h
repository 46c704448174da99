// Per-thread value slots: the stand-in for TlsAlloc/TlsGetValue/TlsSetValue.
// A slot is a process-wide index; each thread sees its own value in it, null
// until that thread stores one. All functions may be called from any thread.
#ifndef VEXO_PLATFORM_TLS_SLOT_H_
#define VEXO_PLATFORM_TLS_SLOT_H_

namespace vexo::platform {

// Slots available to the whole process; AllocTlsSlot fails beyond this.
inline constexpr int kTlsSlotCount = 1024;

// Reserves a free slot and returns its index, or -1 when all are in use.
// Values a thread stored in an earlier use of the same index are cleared
// lazily: every thread reads null from a freshly allocated slot.
int AllocTlsSlot();

// Gives the slot back; its values on all threads become unreachable.
void FreeTlsSlot(int slot);

// Stores the calling thread's value; false for an index not allocated.
bool SetTlsSlot(int slot, void* value);

// The calling thread's value, or null (never stored, or index not allocated).
void* GetTlsSlot(int slot);

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_TLS_SLOT_H_
