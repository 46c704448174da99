// QCUtility's URL helpers on any text. Host and port agree with one parse of
// the same text by libcurl's URL parser, the port is the number that parse
// found (in the digits the URL writes), and a URL built from the host and the
// port gives the two back.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/net/conn_utility.h"
#include "base/net/default_endpoints.h"
#include "fuzz/fuzz_support.h"

namespace {

struct CurlParts {
  bool parsed = false;
  std::string host;  // without IPv6 brackets
  std::string port;  // empty when the URL names none
};

CurlParts CurlParse(const std::string& url) {
  CurlParts parts;
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return parts;
  }
  parts.parsed = true;
  char* text = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
    parts.host = text;
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
      parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
  }
  curl_free(text);
  text = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PORT, &text, 0) == CURLUE_OK && text != nullptr) {
    parts.port = text;
  }
  curl_free(text);
  return parts;
}

bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

unsigned long long Number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  url = url.substr(0, url.find('\0'));
  std::string host = QCUtility::GetBaseUrlString(url);
  std::string port = QCUtility::GetUrlPort(url);
  vexo::strutf8 host8 = QCUtility::GetBaseUrl(vexo::strutf8(url.c_str()));
  FUZZ_CHECK(std::string(host8.length() > 0 ? host8.data() : "", host8.length()) == host,
             "both host getters agree: " + url);
  if (host.empty() && port.empty()) return 0;

  CurlParts curl = CurlParse(url);
  FUZZ_CHECK(curl.parsed, "libcurl parses a URL the helpers took apart: " + url);
  FUZZ_CHECK(host == curl.host, "host " + host + " is libcurl's " + curl.host + ": " + url);
  if (port.empty()) {
    FUZZ_CHECK(curl.port.empty(), "no port where libcurl found " + curl.port + ": " + url);
  } else {
    FUZZ_CHECK(Digits(port) && Number(port) == Number(curl.port),
               "port " + port + " is libcurl's " + curl.port + ": " + url);
  }

  // Built again from its parts, the URL gives the same parts.
  if (host.empty() || host.find_first_of("@/?#[]") != std::string::npos) return 0;
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string rebuilt = "http://" + authority + (port.empty() ? "" : ":" + port) + "/";
  CurlParts again = CurlParse(rebuilt);
  if (!again.parsed) return 0;  // a host only the first URL's scheme allows
  FUZZ_CHECK(QCUtility::GetBaseUrlString(rebuilt) == host, "rebuilt host: " + rebuilt);
  FUZZ_CHECK(QCUtility::GetUrlPort(rebuilt) == port, "rebuilt port: " + rebuilt);
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // The service's own endpoints, in the forms the SDK builds URLs from them.
  const std::string init = GetDefaultInitDomain().data();
  const std::string ip = GetDefaultFlexibleIp().data();
  const std::string urls[] = {
      "https://" + init + "/v1/init?app=1",
      "http://" + ip + ":8080/flexible/config",
      "avertp://" + ip + ":5000/live/s1",
      "rtmp://" + std::string(GetDefaultAccessHubDomain().data()) + ":1935",
      "http://user:pw@host.example:0080/p#frag",
      "http://[2001:db8::7]:443/x",
      "http://u:1@[::1]:0443?q=a:b",
      "http:/h:1?u=http://x:80",
  };
  for (const std::string& u : urls) seeds.Add(u);
}
