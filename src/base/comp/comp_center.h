// The media kit's component centre: 14 slots for optional modules, each with
// its component (created on first use, initialised and torn down with the
// SDK) and the application's callback interfaces for the module, keyed by
// the interface's name.
//
// Threads: call forms, InitAll, NotifyEngineWillDestroy and UninitAll run on
// the main task "mt"; callbacks may be set and cleared from any thread.
// Setting takes effect on "mt" and clearing at once, both ordered by a
// sequence drawn when the request is made, so the newest request wins. The
// map's recursive lock is held while a callback runs: a clear from another
// thread returns only after a running callback returned.
#ifndef VEXO_BASE_COMP_COMP_CENTER_H_
#define VEXO_BASE_COMP_COMP_CENTER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>


namespace VEXO {

class ComponentBase {
 public:
  virtual ~ComponentBase() = default;
  virtual void Init() {}
  virtual void Uninit() {}
  virtual void OnEngineWillDestroy() {}
};

// One callback map with its lock.
class CompCallbackMap {
 public:
  struct Entry {
    uint32_t seq = 0;
    void* callback = nullptr;
  };
  // Stores {seq, cb} unless the stored request for `type` is newer; then
  // writes `abandon_text` (a format taking cb, seq, stored seq) and returns -1.
  int Set(uint32_t seq, const std::string& type, void* cb, const char* abandon_text);
  void* Get(const std::string& type);
  // Clears every callback pointer; entries and sequences stay.
  void ClearAll();
  std::recursive_mutex& lock() { return lock_; }
  // Under lock(): the entry's callback or null.
  void* Find(const std::string& type);

 private:
  std::recursive_mutex lock_;
  std::map<std::string, Entry> entries_;
};

class CompObject {
 public:
  virtual ~CompObject() = default;
  // Forgets the component (without deleting it) and clears every callback.
  virtual void Reset();
  int SetCallback(uint32_t seq, const std::string& type, void* cb);
  void* GetCallback(const std::string& type) { return maps_[0].Get(type); }
  // Map 0..3 (only as many as the slot's level has).
  CompCallbackMap* map(int i) { return i < levels_ ? &maps_[i] : nullptr; }
  int levels() const { return levels_; }

  ComponentBase* component = nullptr;

 protected:
  explicit CompObject(int levels) : levels_(levels) {}
  friend class CompCenter;

 private:
  CompCallbackMap maps_[4];
  int levels_;
};

class CompObject2 : public CompObject {
 public:
  CompObject2() : CompObject(2) {}
  int SetCallback2(uint32_t seq, const std::string& type, void* cb);

 protected:
  explicit CompObject2(int levels) : CompObject(levels) {}
};
class CompObject3 : public CompObject2 {
 public:
  CompObject3() : CompObject2(3) {}
  int SetCallback3(uint32_t seq, const std::string& type, void* cb);

 protected:
  explicit CompObject3(int levels) : CompObject2(levels) {}
};
class CompObject4 : public CompObject3 {
 public:
  CompObject4() : CompObject3(4) {}
  int SetCallback4(uint32_t seq, const std::string& type, void* cb);
};

// The slot of each component class: specialised beside the class
// (av/kernel/module/comp/comp_components.h).
template <typename C>
struct CompSlot;

void CompLog(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

class CompCenter {
 public:
  static constexpr int kSlots = 14;

  CompCenter();
  ~CompCenter();
  CompCenter(const CompCenter&) = delete;
  CompCenter& operator=(const CompCenter&) = delete;

  ComponentBase* GetComponent(int index) const;
  CompObject* GetSlot(int index) const;
  bool IsInited() const { return inited_; }
  int InitAll();
  void NotifyEngineWillDestroy();
  void UninitAll();

  // Call forms. `name` is the caller's name for the "%s, NO IMPL" warning
  // (null: no warning).
  // With creation: creates the slot's component when missing (Init at once
  // when the centre is inited), then calls.
  template <typename C, typename R, typename... P, typename... A>
  R CallWithCreation(const char* name, R (C::*fn)(P...), A&&... args) {
    C* c = Create<C>();
    if (c == nullptr) {
      NoImpl(name);
      return R();
    }
    return (c->*fn)(std::forward<A>(args)...);
  }
  // With creation and the caller's default when no component exists.
  template <typename C, typename R, typename D, typename... P, typename... A>
  R CallWithCreationDefault(const char* name, D&& fallback, R (C::*fn)(P...), A&&... args) {
    C* c = Create<C>();
    if (c == nullptr) {
      NoImpl(name);
      return R(std::forward<D>(fallback));
    }
    return (c->*fn)(std::forward<A>(args)...);
  }
  // Without creation: the caller's default when the slot is empty.
  template <typename C, typename R, typename D, typename... P, typename... A>
  R CallIfPresent(const char* name, D&& fallback, R (C::*fn)(P...), A&&... args) {
    C* c = static_cast<C*>(GetComponent(CompSlot<C>::kIndex));
    if (c == nullptr) {
      NoImpl(name);
      return R(std::forward<D>(fallback));
    }
    return (c->*fn)(std::forward<A>(args)...);
  }

  // Callback registration into map `level` (0..3) of a slot. A non-null
  // callback is stored on "mt"; null is stored at once on the caller.
  void SetCallbackSafeAt(int level, int index, const std::string& type, void* cb);

  // Calls `fn` on the callback stored for `type` in map `level`, holding that
  // map's lock for the whole call.
  template <typename I, typename... P, typename... A>
  void InvokeSafeAt(int level, int index, const std::string& type, void (I::*fn)(P...),
                    A&&... args) {
    static const char* const kMissing[4] = {
        "InvokeSafe, callback is nullptr", "InvokeSafe2, callback is nullptr",
        "InvokeSafe3, callback is nullptr", "InvokeSafe4, callback is nullptr"};
    CompObject* slot = GetSlot(index);
    CompCallbackMap* map = slot != nullptr ? slot->map(level) : nullptr;
    if (map == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(map->lock());
    if (void* cb = map->Find(type)) {
      (static_cast<I*>(cb)->*fn)(std::forward<A>(args)...);
    } else {
      CompLog(1, "CompCenterH", __LINE__, "%s", kMissing[level]);
    }
  }

 private:
  template <typename C>
  C* Create() {
    CompObject* slot = slots_[CompSlot<C>::kIndex];
    if (slot->component == nullptr) {
      slot->component = new C();
      if (inited_) slot->component->Init();
    }
    return static_cast<C*>(slot->component);
  }
  void NoImpl(const char* name);

  CompObject* slots_[kSlots];
  bool inited_ = false;
};

template <typename I>
void SetCallbackSafe(CompCenter* center, int index, const std::string& type, I* cb) {
  center->SetCallbackSafeAt(0, index, type, static_cast<void*>(cb));
}
template <typename I>
void SetCallbackSafe2(CompCenter* center, int index, const std::string& type, I* cb) {
  center->SetCallbackSafeAt(1, index, type, static_cast<void*>(cb));
}
template <typename I>
void SetCallbackSafe3(CompCenter* center, int index, const std::string& type, I* cb) {
  center->SetCallbackSafeAt(2, index, type, static_cast<void*>(cb));
}
template <typename I>
void SetCallbackSafe4(CompCenter* center, int index, const std::string& type, I* cb) {
  center->SetCallbackSafeAt(3, index, type, static_cast<void*>(cb));
}
template <typename I, typename... P, typename... A>
void InvokeSafe(CompCenter* center, int index, const std::string& type, void (I::*fn)(P...),
                A&&... args) {
  center->InvokeSafeAt(0, index, type, fn, std::forward<A>(args)...);
}
template <typename I, typename... P, typename... A>
void InvokeSafe2(CompCenter* center, int index, const std::string& type, void (I::*fn)(P...),
                 A&&... args) {
  center->InvokeSafeAt(1, index, type, fn, std::forward<A>(args)...);
}

template <typename I, typename... P, typename... A>
void InvokeSafe3(CompCenter* center, int index, const std::string& type, void (I::*fn)(P...),
                 A&&... args) {
  center->InvokeSafeAt(2, index, type, fn, std::forward<A>(args)...);
}
template <typename I, typename... P, typename... A>
void InvokeSafe4(CompCenter* center, int index, const std::string& type, void (I::*fn)(P...),
                 A&&... args) {
  center->InvokeSafeAt(3, index, type, fn, std::forward<A>(args)...);
}

}  // namespace VEXO

#endif  // VEXO_BASE_COMP_COMP_CENTER_H_
