// The network emulation parameters that every avertp sink and source hands
// to the client connection under its control connection: a send side and a
// receive side, each a two-state (low/high) loss, jitter and reorder model
// with a rate limiter before it ("pre") and one after it ("post"). Every
// emulation is off by default, and the engine's connections accept the list
// without acting on it; the keys and defaults are fixed here so that one
// that does act sees the same list.
//
// CParamList is the list of records in insertion order and the pool they
// come from: records go back to its spare list, keep their name storage
// there, and are deleted only by Clear, so building the same list again
// allocates nothing.
// Threads: a CParamList is used by one thread at a time (its builder's).
#ifndef VEXO_COMP_LIB_FORMAT_NET_EMULATION_H_
#define VEXO_COMP_LIB_FORMAT_NET_EMULATION_H_

#include <cstdint>

#include "comp/core/obj_pool.h"

namespace AVE {

enum ParamType : int { kParamInt = 0, kParamFloat = 1, kParamBool = 5 };

struct CParamKV : GenericQueue::CNodeBase {
  char* name = nullptr;  // NUL-terminated, owned; storage kept across reuse
  int name_capacity = 0;
  int type = kParamInt;
  union {
    int32_t i;
    float f;
    bool b;
  } value = {0};

  // Copies `text` into the record's name storage, growing it when needed.
  // False (name unchanged) when the storage cannot grow.
  bool SetName(const char* text);
};

class CParamList {
 public:
  // An empty list with 10 spare records.
  CParamList();
  ~CParamList();
  CParamList(const CParamList&) = delete;
  CParamList& operator=(const CParamList&) = delete;

  // Makes spare records until the pool holds `count` in all; a failed
  // allocation logs "[ERROR] obj pool: failed to allocate object
  // [requested=%d, allocated=%d]" and stops.
  void Reserve(int count);
  // A spare record with its name cleared, or a new one; null (logged
  // "[ERROR] obj pool: failed to allocate object [allocated=%d]") when none
  // can be made. The caller appends it or gives it back with Recycle.
  CParamKV* Take();
  void Recycle(CParamKV* record);
  void Append(CParamKV* record);
  // Moves every record of the list back to the spare list.
  void RecycleAll();
  // Deletes every spare record with its name.
  void Clear();

  int Count() const { return list_.Count(); }
  // The records in insertion order: First, then Next until null.
  const CParamKV* First() const;
  const CParamKV* Next(const CParamKV* record) const;
  // The record named `name`; null when the list has none.
  const CParamKV* Find(const char* name) const;
  // Records made by the pool and not yet deleted (listed and spare).
  int AllocatedCount() const { return pool_.AllocatedCount(); }

 private:
  CObjPool<CParamKV> pool_;
  GenericQueue::CNodeList list_;
};

// Appends the 40 emulation keys with their types and defaults, send keys
// first. A key whose record cannot be had logs "[ERROR] Parameters: cannot
// allocate kv" and is left out; the others still go in.
void BuildNetworkEmulationList(CParamList* list);

// Operation 8 of a client connection: takes the emulation list and gives its
// result (the engine's connections give 0 without using it).
class INetEmulationTarget {
 public:
  virtual int SetNetworkEmulation(const CParamList& list) = 0;

 protected:
  ~INetEmulationTarget() = default;
};

// Builds the list in `list`, hands it to `target` and gives the target's
// result (-1 for a null target, which is not called); afterwards the records
// are recycled and the spare ones deleted.
int ApplyNetworkEmulation(CParamList* list, INetEmulationTarget* target);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_NET_EMULATION_H_
