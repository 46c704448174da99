/*
 * Probes a URL with one plain GET through the shared HTTP client with default options, and passes
 * the request's context to the optional callback. Returns a sequence number from
 * QCUtility::NextSeq, not the HTTP request id; 0 means an empty URL or a refused send.
 */
#include "kernel/modules/http/qc_net_detect.h"

#include "base/log/log_writer.h"
#include "base/net/conn_utility.h"
#include "base/strings/format_string.h"
#include "kernel/modules/http/qc_http.h"

namespace {
constexpr char kModule[] = "QCNetDetect";
}

std::shared_ptr<QCNetDetect> QCNetDetect::GetInstance() {
  static auto* instance = new std::shared_ptr<QCNetDetect>(new QCNetDetect());
  return *instance;
}

uint32_t QCNetDetect::StartHttpDetect(const QCHttpDetectTarget& target,
                                      HttpDetectCallback callback) {
  if (target.url.empty()) {
    QCWriteLog(MakeLogTags("NetDetect"), kVexoLogError, kModule, __LINE__,
               "start http detect. url is empty");
    return 0;
  }
  const uint32_t seq = QCUtility::NextSeq();
  QCWriteLog(MakeLogTags("NetDetect"), kVexoLogInfo, kModule, __LINE__,
             FormatString("start http detect. target:%s, seq:%u", target.url.c_str(), seq));
  const std::string url = target.url;
  auto build = [url](uint32_t, std::shared_ptr<QCHttpClient> client) {
    return QCHttp::GetInstance()->HttpGet(client, url);
  };
  auto done = [callback](std::shared_ptr<VEXO::CONNECTION::HttpContext> context) {
    if (callback) callback(context);
  };
  QCHttpRequestOptions options;
  // A refused send still consumed and logged a sequence number.
  if (QCHttp::GetInstance()->SendRequest(build, done, options) == 0) return 0;
  return seq;
}
