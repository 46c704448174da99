// Free lists of the engine.
// - GenericQueue::CNodeBase: the intrusive link (next, previous, owning list)
//   that every pooled or queued element carries.
// - GenericQueue::CNodeList: a double-linked list of such elements with its
//   count; it never allocates.
// - CObjPool<T>: a free list of T elements. Get hands out a free element or
//   makes a new one (value-initialised, then the on-create callback); the
//   owner puts elements back with Put. Elements are deleted only by Clear
//   (and by the pool's destructor), so a pool grows to its peak use and then
//   allocates nothing.
// Threads: neither has a lock of its own; the owner's lock guards it.
#ifndef VEXO_COMP_CORE_OBJ_POOL_H_
#define VEXO_COMP_CORE_OBJ_POOL_H_

#include <new>

#include "comp/core/engine_log.h"

namespace AVE {
namespace GenericQueue {

class CNodeList;

struct CNodeBase {
  CNodeBase* next = nullptr;
  CNodeBase* prev = nullptr;
  CNodeList* list = nullptr;  // the list the node is on, null when on none
};

class CNodeList {
 public:
  CNodeList() = default;
  CNodeList(const CNodeList&) = delete;
  CNodeList& operator=(const CNodeList&) = delete;

  int Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  CNodeBase* Front() const { return head_; }
  CNodeBase* Back() const { return tail_; }

  void PushFront(CNodeBase* node) {
    node->prev = nullptr;
    node->next = head_;
    node->list = this;
    if (head_ != nullptr)
      head_->prev = node;
    else
      tail_ = node;
    head_ = node;
    ++count_;
  }
  void PushBack(CNodeBase* node) {
    node->next = nullptr;
    node->prev = tail_;
    node->list = this;
    if (tail_ != nullptr)
      tail_->next = node;
    else
      head_ = node;
    tail_ = node;
    ++count_;
  }
  // Links `node` right after `pos`, which is on this list; at the front for
  // a null `pos`.
  void InsertAfter(CNodeBase* pos, CNodeBase* node) {
    if (pos == nullptr) {
      PushFront(node);
      return;
    }
    node->prev = pos;
    node->next = pos->next;
    node->list = this;
    if (pos->next != nullptr)
      pos->next->prev = node;
    else
      tail_ = node;
    pos->next = node;
    ++count_;
  }
  // Unlinks and returns the first node; null when the list is empty.
  CNodeBase* PopFront() {
    CNodeBase* node = head_;
    if (node != nullptr) Remove(node);
    return node;
  }
  // Unlinks `node`, which must be on this list.
  void Remove(CNodeBase* node) {
    if (node->prev != nullptr)
      node->prev->next = node->next;
    else
      head_ = node->next;
    if (node->next != nullptr)
      node->next->prev = node->prev;
    else
      tail_ = node->prev;
    node->next = node->prev = nullptr;
    node->list = nullptr;
    --count_;
  }

 private:
  CNodeBase* head_ = nullptr;
  CNodeBase* tail_ = nullptr;
  int count_ = 0;
};

}  // namespace GenericQueue

// T must derive from GenericQueue::CNodeBase and be default-constructible.
template <typename T>
class CObjPool {
 public:
  // {context, function(context, element)}; an unset function is skipped.
  struct ElementCallback {
    void* context = nullptr;
    void (*function)(void* context, T* element) = nullptr;
    void Call(T* element) const {
      if (function != nullptr) function(context, element);
    }
  };

  CObjPool() = default;
  CObjPool(ElementCallback on_create, ElementCallback on_destroy)
      : on_create_(on_create), on_destroy_(on_destroy) {}
  ~CObjPool() { Clear(); }
  CObjPool(const CObjPool&) = delete;
  CObjPool& operator=(const CObjPool&) = delete;

  // A free element, or a new one; null (with "[ERROR] obj pool: failed to
  // allocate object [allocated=%d]") when none can be made.
  T* Get() {
    if (free_count_ > 0) {
      --free_count_;
      GenericQueue::CNodeBase* node = free_.PopFront();
      return node != nullptr ? static_cast<T*>(node) : nullptr;
    }
    T* element = Make();
    if (element == nullptr) {
      LogPrint("[ERROR] obj pool: failed to allocate object [allocated=%d]\n", allocated_);
    }
    return element;
  }

  // Puts an element that Get handed out back at the front of the free list.
  void Put(T* element) {
    free_.PushFront(element);
    ++free_count_;
  }

  // Makes free elements until `n` exist in all (none when `n` already do).
  // Always 0; a failed allocation logs "[ERROR] obj pool: failed to allocate
  // object [requested=%d, allocated=%d]" and stops early.
  int Reserve(int n, int a, int b) {
    requested_ = n;
    reserve_a_ = a;
    reserve_b_ = b;
    while (allocated_ < n) {
      T* element = Make();
      if (element == nullptr) {
        LogPrint("[ERROR] obj pool: failed to allocate object [requested=%d, allocated=%d]\n", n,
                 allocated_);
        break;
      }
      Put(element);
    }
    return 0;
  }

  // Deletes every free element (after the on-destroy callback).
  void Clear() {
    while (free_count_ > 0) {
      --free_count_;
      GenericQueue::CNodeBase* node = free_.PopFront();
      if (node == nullptr) continue;
      T* element = static_cast<T*>(node);
      on_destroy_.Call(element);
      delete element;
      --allocated_;
    }
  }

  int FreeCount() const { return free_count_; }
  // Elements made by this pool and not yet deleted (in use and free).
  int AllocatedCount() const { return allocated_; }
  int RequestedCount() const { return requested_; }

 private:
  T* Make() {
    T* element = new (std::nothrow) T();
    if (element == nullptr) return nullptr;
    on_create_.Call(element);
    ++allocated_;
    return element;
  }

  GenericQueue::CNodeList free_;
  int requested_ = 0;
  [[maybe_unused]] int reserve_a_ = 0;
  [[maybe_unused]] int reserve_b_ = 0;
  int free_count_ = 0;
  int allocated_ = 0;
  ElementCallback on_create_;
  ElementCallback on_destroy_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_OBJ_POOL_H_
