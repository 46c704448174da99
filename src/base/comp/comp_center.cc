/*
 * Manages the component slots. The constructor builds one object per slot with one to four
 * callback maps, and InitAll, NotifyEngineWillDestroy and UninitAll walk every slot in index
 * order. Callback registration draws a sequence and stores through the slot's map for that level,
 * so an older request never replaces a newer one.
 */
#include "base/comp/comp_center.h"

#include <cstdarg>
#include <memory>

#include "base/comp/comp_seams.h"
#include "base/log/conn_log.h"
#include "base/net/conn_utility.h"
#include "base/strings/format_string.h"

namespace VEXO {

// The message is formatted first and then passed as a "%s" argument, so percent signs in the
// formatted text are not read as format directives again.
void CompLog(int level, const char* module, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  ConnSdkLogf(level, module, "modularitysup", line, "%s", text.c_str());
}

int CompCallbackMap::Set(uint32_t seq, const std::string& type, void* cb,
                         const char* abandon_text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = entries_.find(type);
  // Example: a set drawn as seq 5 is queued for the main task, then a clear draws seq 6 and is
  // stored at once. When the set runs, 6 > 5, so it logs abandon_text and returns -1. Equal
  // sequences pass.
  if (it != entries_.end() && it->second.seq > seq) {
    CompLog(2, "CompTypesH", __LINE__, abandon_text, cb, static_cast<int>(seq),
            static_cast<int>(it->second.seq));
    return -1;
  }
  entries_[type] = Entry{seq, cb};
  return 0;
}

void* CompCallbackMap::Get(const std::string& type) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return Find(type);
}

void* CompCallbackMap::Find(const std::string& type) {
  auto it = entries_.find(type);
  return it != entries_.end() ? it->second.callback : nullptr;
}

void CompCallbackMap::ClearAll() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Sequences stay, so a pending set whose sequence is newer than the stored one is still stored
  // after this clear.
  for (auto& [type, entry] : entries_) entry.callback = nullptr;
}

void CompObject::Reset() {
  component = nullptr;
  // The component is only forgotten here; UninitAll deletes it before calling this. Only the maps
  // the slot actually has are cleared.
  for (int i = levels_ - 1; i >= 0; --i) maps_[i].ClearAll();
}

int CompObject::SetCallback(uint32_t seq, const std::string& type, void* cb) {
  return maps_[0].Set(seq, type, cb,
                      "SetCallback, ABANDON OUTDATED REQ, cb:%p, req seq:%d, current seq:%d");
}
int CompObject2::SetCallback2(uint32_t seq, const std::string& type, void* cb) {
  return map(1)->Set(seq, type, cb,
                     "SetCallback2, ABANDON OUTDATED REQ, cb:%p, req seq:%d, current seq:%d");
}
int CompObject3::SetCallback3(uint32_t seq, const std::string& type, void* cb) {
  return map(2)->Set(seq, type, cb,
                     "SetCallback3 ABANDON OUTDATED REQ, cb:%p, req seq:%d, current seq:%d");
}
int CompObject4::SetCallback4(uint32_t seq, const std::string& type, void* cb) {
  return map(3)->Set(seq, type, cb,
                     "SetCallback4, ABANDON OUTDATED REQ, cb:%p, req seq:%d, current seq:%d");
}

namespace {

class PlainCompObject : public CompObject {
 public:
  PlainCompObject() : CompObject(1) {}
};

int StoreInto(CompObject* slot, int level, uint32_t seq, const std::string& type, void* cb) {
  switch (level) {
    case 0:
      return slot->SetCallback(seq, type, cb);
    case 1:
      // These downcasts are valid because the caller checked level against slot->levels(), which
      // only the derived types set above 1.
      return static_cast<CompObject2*>(slot)->SetCallback2(seq, type, cb);
    case 2:
      return static_cast<CompObject3*>(slot)->SetCallback3(seq, type, cb);
    default:
      return static_cast<CompObject4*>(slot)->SetCallback4(seq, type, cb);
  }
}

}  // namespace

CompCenter::CompCenter() {
  for (int i = 0; i < kSlots; ++i) {
    // Slot 3 gets four maps, slot 10 gets two, and every other slot gets one; SetCallbackSafeAt
    // rejects any level beyond a slot's count.
    if (i == 3) {
      slots_[i] = new CompObject4();
    } else if (i == 10) {
      slots_[i] = new CompObject2();
    } else {
      slots_[i] = new PlainCompObject();
    }
  }
}

CompCenter::~CompCenter() {
  for (CompObject* slot : slots_) delete slot;
}

CompObject* CompCenter::GetSlot(int index) const {
  // Out-of-range indexes, negative ones included, give null, which GetComponent, SetCallbackSafeAt
  // and InvokeSafeAt treat as nothing to do.
  return index >= 0 && index < kSlots ? slots_[index] : nullptr;
}

ComponentBase* CompCenter::GetComponent(int index) const {
  CompObject* slot = GetSlot(index);
  return slot != nullptr ? slot->component : nullptr;
}

int CompCenter::InitAll() {
  // Set before the loop, so a component that a call form creates later is initialised at once in
  // Create.
  inited_ = true;
  for (CompObject* slot : slots_) {
    if (slot->component != nullptr) slot->component->Init();
  }
  return 0;
}

void CompCenter::NotifyEngineWillDestroy() {
  for (CompObject* slot : slots_) {
    if (slot->component != nullptr) slot->component->OnEngineWillDestroy();
  }
}

void CompCenter::UninitAll() {
  for (CompObject* slot : slots_) {
    if (ComponentBase* c = slot->component) {
      // Uninit runs before delete; Reset then drops the stale pointer and clears all callbacks
      // under each map's lock.
      c->Uninit();
      delete c;
    }
    slot->Reset();
  }
  inited_ = false;
}

void CompCenter::NoImpl(const char* name) {
  if (name != nullptr) CompLog(2, "CompCenterH", __LINE__, "%s, NO IMPL", name);
}

void CompCenter::SetCallbackSafeAt(int level, int index, const std::string& type, void* cb) {
  static const char* const kNames[4] = {"SetCallbackSafe", "SetCallbackSafe2", "SetCallbackSafe3",
                                        "SetCallbackSafe4"};
  CompObject* slot = GetSlot(index);
  if (slot == nullptr || level < 0 || level >= slot->levels()) return;
  const uint32_t seq = QCUtility::NextSeq();
  const char* name = kNames[level];
  // A clear is stored on the calling thread, so it takes effect before this returns, and its newer
  // sequence makes any set still queued for the main task be abandoned.
  if (cb == nullptr) {
    CompLog(1, "CompCenterH", __LINE__, "%s, type:%s, func ptr:%p, task seq:%d", name, type.c_str(),
            cb, static_cast<int>(seq));
    StoreInto(slot, level, seq, type, nullptr);
    return;
  }
  CompLog(1, "CompCenterH", __LINE__, "%s, type:%s, func ptr:%p, task seq:%d, dispatch to mt", name,
          type.c_str(), cb, static_cast<int>(seq));
  // type is captured by value because the caller's string may be gone by the time the main task
  // runs.
  CompDispatchOnMainTask([slot, level, seq, type, cb, name] {
    CompLog(1, "CompCenterH", __LINE__, "%s, type:%s, func ptr:%p, task seq:%d, exec", name,
            type.c_str(), cb, static_cast<int>(seq));
    StoreInto(slot, level, seq, type, cb);
  });
}

}  // namespace VEXO
