/*
 * Implements QCUtility's routines. URL host and port are extracted with libcurl's URL API behind a
 * local scheme check, and passwords are masked in the log lines. Alongside these are the atomic
 * sequence counter and the ids built on it, conversions between UTF-8, the locale encoding and
 * wide text, and tables over libcurl error codes. The only mutable state is g_seq. libcurl handles
 * and texts are owned by unique_ptrs with custom deleters, so every early return frees them.
 */
#include "base/net/conn_utility.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

#include "base/log/conn_log.h"
#include "base/strings/format_string.h"
#include "base/thread/vexo_clock.h"
#include "platform/utf8/utf8.h"

namespace QCUtility {
namespace {

constexpr const char* kModule = "QCUtility";
constexpr const char* kTag = "utility";

// Starts at 0, so the first NextSeq gives 1.
std::atomic<uint32_t> g_seq{0};

struct CurlUrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The URL with the user information of its authority replaced by "***", so
// that a password never reaches the log.
std::string MaskUserInfo(const std::string& url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The search runs backwards from the authority's last character, so an '@' in a path or query is
  // not taken as user information. The end == 0 case avoids an unsigned underflow.
  size_t at = url.find_last_of('@', end == 0 ? 0 : end - 1);
  if (end == start || at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

enum class UrlPart { kHost, kPort };

// Where the "://" behind the URL's scheme starts, or npos when the URL does
// not open with a scheme (a letter, then letters, digits, '+', '-' or '.')
// and "://". A "://" further on, in a path or a query, does not count.
size_t SchemeEnd(const std::string& url) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !letter(url[0])) return std::string::npos;
  size_t i = 1;
  while (i < url.size() && (letter(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return url.compare(i, 3, "://") == 0 ? i : std::string::npos;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Host and port both come from libcurl's one parse of the URL.
std::string ParseUrlPart(const char* operation, const std::string& url, UrlPart part) {
  if (url.empty()) {
    ConnLog(kConnLogError, kModule, kTag, __LINE__, FormatString("%s, no url", operation));
    return std::string();
  }
  size_t scheme_end = SchemeEnd(url);
  if (scheme_end == std::string::npos) {
    ConnLog(kConnLogError, kModule, kTag, __LINE__,
            FormatString("%s, invalid url: %s", operation, MaskUserInfo(url).c_str()));
    return std::string();
  }
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == start || start >= url.size()) return std::string();  // empty authority

  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::string();
  // CURLU_NON_SUPPORT_SCHEME lets libcurl accept schemes it does not itself handle, which is why
  // any scheme passes.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    ConnLog(kConnLogError, kModule, kTag, __LINE__,
            FormatString("%s, invalid url: %s", operation, MaskUserInfo(url).c_str()));
    return std::string();
  }
  char* raw = nullptr;
  // When the URL names no port, curl_url_get fails with flags 0, and the caller gets an empty
  // text.
  rc =
      curl_url_get(handle.get(), part == UrlPart::kHost ? CURLUPART_HOST : CURLUPART_PORT, &raw, 0);
  std::unique_ptr<char, CurlTextDeleter> text(raw);
  if (rc != CURLUE_OK || !text) return std::string();
  std::string result(text.get());
  // An IPv6 literal comes back in its URL brackets; callers want the address.
  if (part == UrlPart::kHost && result.size() >= 2 && result.front() == '[' &&
      result.back() == ']') {
    result = result.substr(1, result.size() - 2);
  }
  // libcurl gives the port number re-formatted ("0080" becomes "80"); callers
  // get the digits as the URL writes them behind the authority's last ':'
  // when they name that same port.
  if (part == UrlPart::kPort) {
    size_t authority_end = end == std::string::npos ? url.size() : end;
    size_t colon = url.rfind(':', authority_end - 1);
    if (colon != std::string::npos && colon >= start) {
      std::string written = url.substr(colon + 1, authority_end - colon - 1);
      if (AllDigits(written) && AllDigits(result) &&
          std::strtoull(written.c_str(), nullptr, 10) ==
              std::strtoull(result.c_str(), nullptr, 10)) {
        result = written;
      }
    }
  }
  return result;
}

// Decodes UTF-8 into code points; false on a malformed sequence.
bool DecodeUtf8(const std::string& text, std::wstring& out) {
  out.clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    // DecodeOne reports the length of each sequence, so the loop advances by whole characters and
    // stops at the first invalid one.
    const vexo::utf8::Decoded d = vexo::utf8::DecodeOne(bytes + i, text.size() - i);
    if (!d.valid) return false;
    out.push_back(static_cast<wchar_t>(d.code_point));
    i += d.length;
  }
  return true;
}

}  // namespace

vexo::strutf8 GetBaseUrl(const vexo::strutf8& url) {
  std::string text = url.length() > 0 ? std::string(url.data(), url.length()) : std::string();
  std::string host = ParseUrlPart("GetBaseUrl", text, UrlPart::kHost);
  return vexo::strutf8(host.c_str(), static_cast<int>(host.size()));
}

std::string GetBaseUrlString(const std::string& url) {
  return ParseUrlPart("GetBaseUrl", url, UrlPart::kHost);
}

std::string GetUrlPort(const std::string& url) {
  return ParseUrlPart("GetUrlPort", url, UrlPart::kPort);
}

uint32_t NextSeq() {
  // Relaxed ordering is enough because only uniqueness is needed. When the counter holds
  // 0xFFFFFFFF the first increment yields 0, and the second yields 1.
  uint32_t value = g_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  if (value == 0) value = g_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  return value;
}

uint64_t MakeSeqId() {
  // The product wraps in 32 bits; only the sum is 64-bit.
  uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(GetUnixTime()) * 10000u);
  return static_cast<uint64_t>(low) + NextSeq();
}

std::string MakeRequestId() {
  return FormatString("%llu-%u", static_cast<unsigned long long>(GetSystemTimeUs()), NextSeq());
}

std::string GetEnvName(int env) {
  switch (env) {
    case 0:
      return "test";
    case 1:
      return "online";
    case 2:
      return "alpha";
    default:
      return std::string();
  }
}

bool IsUtf8(const char* text) {
  if (text == nullptr) return true;
  // pending counts the continuation bytes (0x80 to 0xBF) still owed by the last lead byte.
  int pending = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned char c = *p;
    if (pending != 0) {
      if (c < 0x80 || c > 0xBF) return false;
      --pending;
      continue;
    }
    if (c <= 0x7F) {
      pending = 0;
    } else if (c <= 0xBF) {
      // A continuation byte with no lead byte before it fails at once.
      return false;
    } else if (c <= 0xDF) {
      pending = 1;
    } else if (c <= 0xEF) {
      pending = 2;
    } else if (c <= 0xF7) {
      pending = 3;
    } else if (c <= 0xFB || c >= 0xFE) {
      pending = 4;
    } else {
      pending = 5;  // 0xFC, 0xFD
    }
  }
  // A text that ends inside a sequence, such as a lone 0xC3, leaves pending at 1 and gives false.
  return pending == 0;
}

std::wstring LocalToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  std::mbstate_t state{};
  const char* src = text.c_str();
  // The first pass, with a null destination, only measures the length, and (size_t)-1 marks an
  // invalid byte. Both state and src are reset afterwards because this pass advances them.
  size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
  if (n == static_cast<size_t>(-1)) return std::wstring();
  std::wstring out(n, L'\0');
  state = std::mbstate_t{};
  src = text.c_str();
  size_t done = std::mbsrtowcs(out.data(), &src, n, &state);
  // Any shortfall on the second pass gives an empty result rather than a partial one.
  if (done != n) return std::wstring();
  return out;
}

bool Utf8ToLocal(const std::string& text, std::string& out) {
  if (text.empty()) return false;
  std::wstring wide;
  // Decoding to code points first means malformed UTF-8 is refused before the locale is consulted.
  if (!DecodeUtf8(text, wide) || wide.empty()) return false;
  std::mbstate_t state{};
  const wchar_t* src = wide.c_str();
  size_t n = std::wcsrtombs(nullptr, &src, 0, &state);
  // In a locale that cannot represent a code point, wcsrtombs gives (size_t)-1, and out is left
  // unchanged.
  if (n == static_cast<size_t>(-1) || n == 0) return false;
  std::string local(n, '\0');
  state = std::mbstate_t{};
  src = wide.c_str();
  if (std::wcsrtombs(local.data(), &src, n + 1, &state) != n) return false;
  out = std::move(local);
  return true;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  char bytes[4];
  for (wchar_t wc : text) {
    auto cp = static_cast<char32_t>(wc);
    // One bad character empties the whole result rather than being skipped. EncodeOne writes 1 to
    // 4 bytes and returns their count.
    if (cp > vexo::utf8::kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return std::string();
    out.append(bytes, vexo::utf8::EncodeOne(cp, bytes));
  }
  return out;
}

std::string GetHttpErrorString(int code) {
  return std::string(curl_easy_strerror(static_cast<CURLcode>(code)));
}

int GetHttpErrorCount() { return 97; }

bool IsNetworkError(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsCertificateError(int code) {
  return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION;
}

std::string GetVersion() { return "2.16.0.103-stable-260115-093000-6d1f0c2a7b"; }

int GetNetAgentVersion() { return 17; }

namespace testing {
// Storing 0xFFFFFFFF makes the next NextSeq take the wrap path.
void SetSeqCounter(uint32_t value) { g_seq.store(value, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace QCUtility
