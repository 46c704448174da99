// The network monitor: whether the machine has a network, and when that or
// its DNS servers change.
//
// Subsystems register a delegate (a function taking the network state) and
// get an id. The platform monitor runs only while at least one delegate is
// registered. The first registration reports the current state to the new
// delegate at once, on the registering thread, before RegisterDelegate
// returns; later changes arrive on the platform monitor's thread. A change of
// the DNS servers while connected is reported again as state 1.
//
// Delegates run with the monitor lock held (it is recursive, so they may
// call back into the monitor); a delegate must not wait for another thread
// that registers or unregisters a delegate.
#ifndef VEXO_KERNEL_MODULES_DNS_QC_NET_MONITOR_H_
#define VEXO_KERNEL_MODULES_DNS_QC_NET_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace VEXO::CONNECTION {
enum VexoConnectionNetType {
  kVexoNetTypeNone = 0,
  kVexoNetTypeLine = 1,
  kVexoNetTypeUnknown = 32,
};
}  // namespace VEXO::CONNECTION

using QCNetStateCallback = std::function<void(int32_t state)>;

// The platform monitor's base: the callback is set once by the
// implementation before Init. Every operation does nothing by default.
class QCNetMonitorBase {
 public:
  virtual ~QCNetMonitorBase() = default;
  virtual int Init() { return 0; }
  virtual int Uninit() { return 0; }
  // 0 started, 1 already started, -1 failure.
  virtual int Start() { return 0; }
  // 0 stopped, 1 not started, -1 failure.
  virtual int Stop() { return 0; }
  // Appends the IPv4 DNS servers as dotted texts; false when they cannot be
  // read.
  virtual bool GetDnsServers(std::list<std::string>* servers) {
    (void)servers;
    return false;
  }
  virtual void CheckNetType() {}

  void SetCallback(QCNetStateCallback callback) { callback_ = std::move(callback); }

 protected:
  void Report(int32_t state) {
    if (callback_) callback_(state);
  }

 private:
  QCNetStateCallback callback_;
};

using QCNetMonitorFactory =
    std::function<std::shared_ptr<QCNetMonitorBase>(const std::string& resolv_conf_path)>;

class QCNetMonitorImpl {
 public:
  // Without a factory the Linux monitor (rtnetlink and resolv.conf) is used.
  explicit QCNetMonitorImpl(QCNetMonitorFactory factory = nullptr);
  ~QCNetMonitorImpl();

  int32_t GetNetState();
  // 0 for an empty callback; otherwise a process-wide unique id.
  uint32_t RegisterDelegate(QCNetStateCallback callback);
  void UnregisterDelegate(uint32_t id);
  // The resolv.conf read for DNS servers (default "/etc/resolv.conf"); taken
  // by the next platform monitor that starts.
  void SetResolvConfPath(const std::string& path);

 private:
  int StartMonitor();
  std::shared_ptr<QCNetMonitorBase> TakeMonitor();
  static void StopMonitor(const std::shared_ptr<QCNetMonitorBase>& monitor);
  void OnNetStateChanged(const QCNetMonitorBase* source, int32_t state);
  void GetDnsServers(std::list<std::string>* servers);
  bool IsDnsServerChanged(const std::list<std::string>& fresh) const;
  void NotifyDelegates(int32_t state);

  QCNetMonitorFactory factory_;
  std::shared_ptr<QCNetMonitorBase> platform_;
  int32_t state_ = VEXO::CONNECTION::kVexoNetTypeUnknown;
  std::recursive_mutex lock_;
  std::map<uint32_t, QCNetStateCallback> delegates_;
  std::list<std::string> dns_servers_;
  std::string resolv_conf_path_ = "/etc/resolv.conf";
};

// The process-wide facade. Any thread may call every operation.
class QCNetMonitor {
 public:
  static std::shared_ptr<QCNetMonitor> GetInstance();
  virtual ~QCNetMonitor() = default;

  int32_t GetNetState() { return impl()->GetNetState(); }
  uint32_t RegisterDelegate(QCNetStateCallback callback) {
    return impl()->RegisterDelegate(std::move(callback));
  }
  void UnregisterDelegate(uint32_t id) { impl()->UnregisterDelegate(id); }
  void SetResolvConfPath(const std::string& path) { impl()->SetResolvConfPath(path); }

  // For tests: the process-wide facade forwards to `impl` (typically made
  // with a fake platform monitor) until it is called again; null restores a
  // Linux monitor. Install it before the modules under test register their
  // delegates and restore it after they unregistered.
  static void SetImplForTest(std::shared_ptr<QCNetMonitorImpl> impl);

 private:
  QCNetMonitor() : impl_(std::make_shared<QCNetMonitorImpl>()) {}
  std::shared_ptr<QCNetMonitorImpl> impl() { return std::atomic_load(&impl_); }
  std::shared_ptr<QCNetMonitorImpl> impl_;
};

#endif  // VEXO_KERNEL_MODULES_DNS_QC_NET_MONITOR_H_
