/*
 * Runs one HTTP detection as a single request handed to the HTTP module. Start first finds an
 * address, through the DNS module or by converting the given text, and stamps the begin and DNS
 * times on a record that both submitted lambdas share. The build lambda pins the request to that
 * address and chooses a POST with the JSON body or a plain GET. The answer lambda copies the
 * module's code into the record, adds a sample for an answered POST and calls the completion.
 */
#include "kernel/modules/net-detect/net_detect_http.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/log/conn_log.h"
#include "base/net/conn_utility.h"
#include "base/net/socket_api.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/dns/qc_dns.h"
#include "kernel/modules/http/qc_http.h"

using VEXO::CONNECTION::HttpContext;
using VEXO::CONNECTION::VexoDetectSample;

#define HTTP_DETECT_LOG(level, ...) \
  ConnLogf(level, "QCNetDetectHttp", "NetDetect", __LINE__, __VA_ARGS__)

namespace {

int64_t NowMs() { return static_cast<int64_t>(GetSystemTimeMs()); }

}  // namespace

std::string QCNetDetectHttp::BuildBody() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const std::string reqid = QCUtility::MakeRequestId();
  writer.StartObject();
  writer.Key("appid");
  writer.Uint(identity_.appID);
  writer.Key("biz_type");
  writer.Int(identity_.bizType);
  writer.Key("mode");
  writer.Int(identity_.mode);
  writer.Key("id_name");
  writer.String(identity_.userID.c_str(), static_cast<rapidjson::SizeType>(identity_.userID.size()));
  writer.Key("reqid");
  writer.String(reqid.c_str(), static_cast<rapidjson::SizeType>(reqid.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool QCNetDetectHttp::Start(uint32_t seq, const std::string& url, bool resolve,
                            const std::string& ip, uint32_t port, bool body,
                            QCNetDetectCompletion completion) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (url.empty() || !completion) return false;
  const uint16_t default_port = url.rfind("https", 0) == 0 ? 443 : 80;
  std::string host;
  if (resolve) {
    host = QCUtility::GetBaseUrlString(url);
    if (host.empty()) return false;
  }
  auto data = std::make_shared<QCNetDetectData>();
  data->begin = NowMs();
  data->seq = seq;
  std::string address;
  int32_t family = 2;
  if (resolve) {
    // The record's DNS times are the resolver's own start and end stamps, not NowMs readings.
    QCDNSResult dns = QCDNS::GetInstance()->Resolve(host, 2000, true);
    data->dns_begin = static_cast<int64_t>(dns.startTime);
    data->dns_end = static_cast<int64_t>(dns.endTime);
    data->port = default_port;
    if (dns.ips.empty()) {
      HTTP_DETECT_LOG(kConnLogError, "start http detect failed. no dns resolve. domain:%s",
                      host.c_str());
      data->code = kDetectNoAddress;
      data->end = NowMs();
      completion(data);
      // A failed resolution still counts as started, because the completion has already run on
      // this thread.
      return true;
    }
    address = dns.ips[0].ip;
    family = dns.ips[0].family;
    data->ip = address;
    HTTP_DETECT_LOG(kConnLogInfo, "start http detect. url:%s, ip:%s, port:%u", url.c_str(),
                    address.c_str(), port);
  } else {
    ResolvedAddressList list;
    vexo::strutf8 error;
    if (!ResolveHost(ip.c_str(), &list, nullptr, &error) || list.count == 0) {
      HTTP_DETECT_LOG(kConnLogError, "start http detect failed. getaddrinfo failed. originalIp:%s",
                      ip.c_str());
      data->code = kDetectNoAddress;
      data->end = NowMs();
      completion(data);
      // Unlike the DNS branch, a text that does not convert returns false after the completion has
      // run.
      return false;
    }
    address = list.entries[0].ip.data() ? list.entries[0].ip.data() : "";
    family = static_cast<int32_t>(list.entries[0].family);
    HTTP_DETECT_LOG(kConnLogInfo, "start http detect. originalIp:%s, transferIp:%s, port:%u",
                    ip.c_str(), address.c_str(), port);
    // No lookup took place, so the begin and end of the DNS span are one reading.
    data->dns_begin = data->dns_end = NowMs();
    data->port = default_port;
    data->ip = address;
  }
  const std::string text = body ? BuildBody() : std::string();

  // Everything is captured by value because the lambdas outlive this call; an empty address skips
  // the pin, so the URL's own host is connected.
  auto build = [address, family, default_port, body, text, url](
                   uint32_t, std::shared_ptr<QCHttpClient> client) -> uint32_t {
    if (!address.empty()) client->SetConnectTo(address, family, default_port);
    if (body && !text.empty()) {
      client->SetContentType(kJsonContentType);
      return client->SetPostBody(url, text.data(), static_cast<uint32_t>(text.size()));
    }
    return client->SetUrl(url);
  };
  std::weak_ptr<QCNetDetectHttp> weak = weak_from_this();
  // Taken before submission, so the sample's send time includes any wait inside the HTTP module.
  const int64_t submit_time = NowMs();
  auto answer = [weak, data, completion, body, text,
                 submit_time](std::shared_ptr<HttpContext> context) {
    if (weak.expired()) return;
    // A null context leaves the record's code and end at their initial 0, yet the completion still
    // runs.
    if (context) {
      data->code = static_cast<int32_t>(context->httpCode);
      data->end = NowMs();
      if (data->code == 0 && body && !text.empty() && context->responseBody) {
        VexoDetectSample sample;
        sample.send_time = submit_time;
        sample.recv_time = NowMs();
        sample.echo = *context->responseBody;
        data->samples.push_back(std::move(sample));
      }
    }
    completion(data);
  };
  QCHttpRequestOptions options;
  options.allowNoDnsIp = true;
  options.maxRetryCount = 1;
  // A zero id from the HTTP module means it refused the request.
  return QCHttp::GetInstance()->SendRequest(build, answer, options) != 0;
}
