// QCNetDetect: the network-detect facade, as far as the HTTP module needs
// it: an HTTP reachability probe of one URL, sent as an ordinary request of
// the HTTP module, so that its outcome reaches the DNS module like any
// other request's.
//
// Thread rule: any thread; the probe runs on "hc" and its callback, when
// given, is called there once.
#ifndef VEXO_KERNEL_MODULES_HTTP_QC_NET_DETECT_H_
#define VEXO_KERNEL_MODULES_HTTP_QC_NET_DETECT_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "kernel/modules/http/http_impl.h"

class QCNetDetect {
 public:
  using HttpDetectCallback = std::function<void(std::shared_ptr<VEXO::CONNECTION::HttpContext>)>;

  static std::shared_ptr<QCNetDetect> GetInstance();
  virtual ~QCNetDetect() = default;

  // The probe's number (QCUtility::NextSeq), or 0 for an empty URL ("start
  // http detect. url is empty") or when the HTTP module is not running.
  uint32_t StartHttpDetect(const QCHttpDetectTarget& target, HttpDetectCallback callback);

 private:
  QCNetDetect() = default;
};

#endif  // VEXO_KERNEL_MODULES_HTTP_QC_NET_DETECT_H_
