// CGenericRefObjAllocator<T>: a pool of reference-counted T objects (T derives
// from CRefObj and is default-constructible) whose objects come back to it
// when their last reference goes, instead of being deleted.
//
// Allocate hands out a pooled node with one reference for the caller. Every
// node in use holds a reference to its allocator, so an allocator that its
// owner released lives until the last of its objects is released. When a
// node's count reaches 0 it is reset (T::OnReturnToPool, when T has one),
// pushed to the front of the free list under the allocator's lock, and then
// drops its allocator reference. Nodes are deleted only when the allocator is
// destroyed (its last reference goes), after the on-destroy functor.
//
// Threads: any thread may Allocate and release objects; the allocator's own
// critical section guards its free list and counters. The functors run under
// that lock and must not call back into the allocator.
#ifndef VEXO_COMP_CORE_REF_ALLOCATOR_H_
#define VEXO_COMP_CORE_REF_ALLOCATOR_H_

#include <new>

#include "comp/core/engine_log.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_obj.h"

namespace AVE {

template <typename T, int N = 0>
class CGenericRefObjAllocator : public CRefObj {
 public:
  // {context, function(context, object)}; an unset function is skipped.
  struct Functor {
    void* context = nullptr;
    void (*function)(void* context, T* object) = nullptr;
    void Call(T* object) const {
      if (function != nullptr) function(context, object);
    }
  };

  // A pooled object: the T, the reference to the allocator that handed it out
  // (set on each hand-out) and the free-list link.
  class CNode final : public T, public GenericQueue::CNodeBase {
   public:
    CNode() = default;
    ~CNode() override = default;

    int Release() override {
      const int n = this->DropRef();
      if (n != 0) return n;
      if constexpr (requires(T & t) { t.OnReturnToPool(); }) this->OnReturnToPool();
      // Taken out first: once the node is on the free list another thread may
      // hand it out again, and the allocator may go with this reference.
      CRefPtr<CGenericRefObjAllocator> owner = std::move(ownerPool);
      owner->PutBack(this);
      return 0;
    }

   private:
    friend class CGenericRefObjAllocator;
    CRefPtr<CGenericRefObjAllocator> ownerPool;
  };

  // Copies both functors and makes one free node in advance. The creator
  // stores the allocator in a CRefPtr, which gives it its first reference.
  CGenericRefObjAllocator(Functor on_create, Functor on_destroy)
      : on_create_(on_create), on_destroy_(on_destroy) {
    CAutoLock lock(&lock_);
    ReserveLocked(1, 0, 0);
  }
  CGenericRefObjAllocator() : CGenericRefObjAllocator(Functor{}, Functor{}) {}

  // Hands out a free node (or a new one) with one reference for the caller,
  // stored in *out. 0 on success; -1 with *out empty when no node can be
  // made ("[ERROR] obj pool: failed to allocate object [allocated=%d]").
  int Allocate(CRefPtr<T>* out) {
    out->Reset();
    CNode* node;
    {
      CAutoLock lock(&lock_);
      node = TakeFree();
      if (node == nullptr) return -1;
      node->AddRef();
      node->ownerPool.Reset(this);
    }
    out->Attach(node);
    return 0;
  }

  // Makes free nodes until `count` exist in all. Always 0; a failure logs
  // "[ERROR] obj pool: failed to allocate object [requested=%d, allocated=%d]".
  int Reserve(int count, int a, int b) {
    CAutoLock lock(&lock_);
    return ReserveLocked(count, a, b);
  }

  // Deletes every free node.
  void ClearFree() {
    CAutoLock lock(&lock_);
    ClearFreeLocked();
  }

  int FreeCount() {
    CAutoLock lock(&lock_);
    return available_;
  }
  // Nodes made and not yet deleted (in use and free).
  int CreatedCount() {
    CAutoLock lock(&lock_);
    return created_;
  }

 protected:
  ~CGenericRefObjAllocator() override { ClearFreeLocked(); }

 private:
  CNode* Make() {
    CNode* node = new (std::nothrow) CNode();
    if (node == nullptr) return nullptr;
    on_create_.Call(node);
    ++created_;
    return node;
  }

  CNode* TakeFree() {
    if (available_ <= 0) {
      CNode* node = Make();
      if (node == nullptr) {
        LogPrint("[ERROR] obj pool: failed to allocate object [allocated=%d]\n", created_);
      }
      return node;
    }
    --available_;
    return static_cast<CNode*>(free_.PopFront());
  }

  int ReserveLocked(int count, int a, int b) {
    requested_ = count;
    reserve_a_ = a;
    reserve_b_ = b;
    while (created_ < count) {
      CNode* node = Make();
      if (node == nullptr) {
        LogPrint("[ERROR] obj pool: failed to allocate object [requested=%d, allocated=%d]\n",
                 count, created_);
        break;
      }
      free_.PushFront(node);
      ++available_;
    }
    return 0;
  }

  void ClearFreeLocked() {
    while (available_ > 0) {
      --available_;
      auto* node = static_cast<CNode*>(free_.PopFront());
      if (node == nullptr) continue;
      on_destroy_.Call(node);
      delete node;
      --created_;
    }
  }

  void PutBack(CNode* node) {
    CAutoLock lock(&lock_);
    free_.PushFront(node);
    ++available_;
  }

  CCritSec lock_;
  GenericQueue::CNodeList free_;
  int available_ = 0;
  int requested_ = 0;
  [[maybe_unused]] int reserve_a_ = 0;
  [[maybe_unused]] int reserve_b_ = 0;
  int created_ = 0;
  Functor on_create_;
  Functor on_destroy_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_REF_ALLOCATOR_H_
