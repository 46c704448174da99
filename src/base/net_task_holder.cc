/*
 * Keeps one process-wide IO task, made and started on the first GetNetTask and stopped when the
 * user bit mask empties, and posts functions to any task. Users register as bits, so adding the
 * same bit twice counts once. AsyncRun wraps the function in a reference-counted parameter and
 * pushes a closure that carries scope_. The destructor clears scope_ before it stops and releases
 * the task.
 */
#include "base/net_task_holder.h"

#include "base/netio_log.h"
#include "base/task_io.h"

namespace {

// The closure's parameter: owns the function to run.
class FunctionParam : public CRefCountSafe {
 public:
  explicit FunctionParam(std::function<void()> fn) : fn_(std::move(fn)) {}
  static int32_t Run(void*, CRefCount* param) {
    static_cast<FunctionParam*>(param)->fn_();
    return 0;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<QCNetTaskHolder> QCNetTaskHolder::GetInstance() {
  static std::shared_ptr<QCNetTaskHolder> instance = std::make_shared<QCNetTaskHolder>();
  return instance;
}

QCNetTaskHolder::QCNetTaskHolder() : scope_(new CScopeHolder<QCNetTaskHolder>(this)) {}

QCNetTaskHolder::~QCNetTaskHolder() {
  scope_->Clear();
  scope_->Release();
  if (net_task_ != nullptr) {
    net_task_->Stop();
    net_task_->Release();
  }
}

// This also restarts a task that RemoveUser stopped, so a later caller gets a running thread
// again.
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
  // Stop runs after the lock is released, so the mutex is not held while the task stops.
  if (stop != nullptr) stop->Stop();
}

uint32_t QCNetTaskHolder::user_mask() {
  std::lock_guard<std::mutex> guard(lock_);
  return user_mask_;
}

uint32_t QCNetTaskHolder::AsyncRun(std::function<void()> fn, CVEXOTaskBase* task, int priority) {
  // A null task posts nothing and returns 0.
  if (task == nullptr) {
    vexo::netio::SdkLog("queuerunner", vexo::netio::kLogError, "CVexoQueueRunner", __LINE__,
                        "AsyncRun task nullptr");
    return 0;
  }
  auto* param = new FunctionParam(std::move(fn));
  TaskClosure closure(scope_, nullptr, &FunctionParam::Run, param);
  param->Release();  // the closure holds its own reference
  return PushTask(task, closure, priority);
}
