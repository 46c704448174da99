/*
 * Creates the shared "net" task lazily under one mutex and records its users as bits in a mask.
 * Removing the last bit stops "net" but keeps the object, so a later GetNetTask starts it again.
 */
#include "base/thread/net_task_holder.h"

#include "base/thread/task_io.h"

std::shared_ptr<QCNetTaskHolder> QCNetTaskHolder::GetInstance() {
  // A function-local static is created once, even when several threads call this, and lives until
  // the process exits.
  static std::shared_ptr<QCNetTaskHolder> instance = std::make_shared<QCNetTaskHolder>();
  return instance;
}

QCNetTaskHolder::QCNetTaskHolder() = default;

QCNetTaskHolder::~QCNetTaskHolder() {
  if (net_task_ != nullptr) {
    net_task_->Stop();
    net_task_->Release();
  }
}

CVEXOTaskIO* QCNetTaskHolder::GetNetTask() {
  std::lock_guard<std::mutex> guard(lock_);
  if (net_task_ == nullptr) net_task_ = new CVEXOTaskIO("net", 10, 1);
  if (!net_task_->IsRunning()) net_task_->Start();
  return net_task_;
}

void QCNetTaskHolder::AddUser(uint32_t bits) {
  std::lock_guard<std::mutex> guard(lock_);
  user_mask_ |= bits;
}

void QCNetTaskHolder::RemoveUser(uint32_t bits) {
  CVEXOTaskIO* stop = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    user_mask_ &= ~bits;
    if (user_mask_ == 0 && net_task_ != nullptr && net_task_->IsRunning()) stop = net_task_;
  }
  // Stop joins the worker, so it runs after the mutex is released; an item on "net" that calls
  // into the holder is then not blocked.
  if (stop != nullptr) stop->Stop();
}

uint32_t QCNetTaskHolder::user_mask() {
  std::lock_guard<std::mutex> guard(lock_);
  return user_mask_;
}
