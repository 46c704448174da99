/*
 * Parse splits a URL from left to right, using string views into the stored copy url_. It fills
 * each part as it is found and returns 1 at the first failure; Free resets every part beforehand.
 */
#include "comp/core/url.h"

#include <cstring>
#include <string_view>

namespace AVE {

void CUrl::Free() {
  url_.clear();
  scheme_.clear();
  host_.clear();
  port_text_.clear();
  port_ = 0;
  path_.clear();
  query_.clear();
  has_query_ = false;
  app_.clear();
  stream_.clear();
  valid_ = false;
}

int CUrl::Parse(const char* url) {
  Free();
  if (url == nullptr) return 1;
  url_ = url;
  const std::string_view all(url_);
  const size_t sep = all.find("://");
  // The scheme is everything before the first "://" and may be empty.
  if (sep == std::string_view::npos) return 1;
  scheme_ = std::string(all.substr(0, sep));
  std::string_view rest = all.substr(sep + 3);
  if (rest.empty()) return 1;

  // Host: a bracketed IPv6 address, or everything up to ':', '?' or '/'.
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    // close == 1 is "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return 1;
    host_ = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  } else {
    const size_t end = rest.find_first_of(":?/");
    host_ = std::string(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (host_.empty() || rest.empty()) return 1;

  if (rest.front() == ':') {
    rest.remove_prefix(1);
    const size_t end = rest.find_first_of("?/");
    const std::string_view text = rest.substr(0, end);
    if (text.empty()) return 1;
    port_text_ = std::string(text);
    uint32_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 1;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // The check runs for each digit, so the value is never above 65535 before the next multiply.
      // Leading zeros pass: "0080" gives 80, and port_text_ keeps "0080".
      if (value > 65535) return 1;
    }
    if (value == 0) return 1;
    port_ = static_cast<uint16_t>(value);
    rest.remove_prefix(text.size());
    if (rest.empty()) return 1;
  } else if (rest.front() != '/' && rest.front() != '?') {
    return 1;  // text straight after a bracketed host
  }
  if (rest.front() != '/') return 1;  // a query without a path

  std::string_view p = rest.substr(1);
  const size_t qmark = p.find('?');
  if (qmark != std::string_view::npos) {
    const std::string_view q = p.substr(qmark + 1);
    // A bare "?" leaves has_query_ false, so Query gives null.
    if (!q.empty()) {
      query_ = std::string(q);
      has_query_ = true;
    }
    p = p.substr(0, qmark);
  }
  path_ = std::string(p);

  // "live/sub/stream" gives app "live/sub" and stream "stream". "live/a:b/c" gives app "live" and
  // stream "a:b/c". Both "live" and "live/sub/" leave the stream empty, so Parse returns 1.
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) {
    app_ = std::string(p);
  } else {
    // live/sub/stream: the application takes a second segment when it has
    // no ':' in it.
    const size_t second = p.find('/', slash + 1);
    if (second != std::string_view::npos &&
        p.substr(slash + 1, second - slash - 1).find(':') == std::string_view::npos) {
      slash = second;
    }
    app_ = std::string(p.substr(0, slash));
    stream_ = std::string(p.substr(slash + 1));
  }
  valid_ = !app_.empty() && !stream_.empty();
  return valid_ ? 0 : 1;
}

}  // namespace AVE
