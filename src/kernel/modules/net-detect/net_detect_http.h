// QCNetDetectHttp: one HTTP detection. It finds the address to use (through
// the DNS module, or by converting the given address text), optionally
// builds a small JSON body, and hands one request to the HTTP module, pinned
// to that address and to the URL's default port (443 for "https", else 80)
// whatever host and port the URL names. A POST whose 200 answer has a body
// yields one sample carrying that body as its echo; a GET yields none. The
// record's code is the HTTP module's code for the request (0 for status 200,
// 1300000 + another status, 1200000 + the transfer library's code).
//
// Thread rule: made, started and destroyed on one thread (the connection
// library's "net"; checked). The request's build function and answer handler
// run on the HTTP module's thread "hc": they touch only their own copies and
// the shared record, and learn through a weak reference whether the detector
// still exists (an answer for a detector already gone is dropped). The
// completion is therefore called on "hc", or on the starting thread for a
// failed resolution inside Start; the detection service moves it to "net".
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_HTTP_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_HTTP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/modules/net-detect/net_detect_records.h"
#include "platform/thread_check.h"

class QCNetDetectHttp : public std::enable_shared_from_this<QCNetDetectHttp> {
 public:
  static constexpr char kJsonContentType[] = "application/json; charset=utf-8";

  QCNetDetectHttp() = default;
  QCNetDetectHttp(const QCNetDetectHttp&) = delete;
  QCNetDetectHttp& operator=(const QCNetDetectHttp&) = delete;

  // The detector must be owned by a shared_ptr. True when the request went
  // to the HTTP module, or when a resolution through the DNS module found no
  // address (the completion then already ran with kDetectNoAddress). False
  // when nothing started: empty URL or completion, no host in the URL with
  // `resolve`, an address text that does not convert (the completion has
  // then run with kDetectNoAddress), or the HTTP module refusing. `port` is
  // only logged.
  bool Start(uint32_t seq, const std::string& url, bool resolve, const std::string& ip,
             uint32_t port, bool body, QCNetDetectCompletion completion);

  // The compact JSON body: appid, biz_type, mode, id_name and a fresh reqid.
  std::string BuildBody() const;

 private:
  VEXO::CONNECTION::VexoAppInfo identity_;
  vexo::platform::ThreadChecker thread_;
};

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_NET_DETECT_HTTP_H_
