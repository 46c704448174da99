#include "base/net/conn_utility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "base/conn_log_capture.h"
#include "base/log/conn_log.h"
#include "base/thread/vexo_clock.h"

namespace {

using conn_test::LogCapture;

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

struct UrlCase {
  const char* url;
  const char* host;
  const char* port;
  const char* log;  // the one log line of GetBaseUrl, or "" for none
};

TEST(QCUtility, UrlParts) {
  const UrlCase cases[] = {
      {"http://example.com:8080/path", "example.com", "8080", ""},
      {"https://example.com/path/x", "example.com", "", ""},
      {"https://example.com", "example.com", "", ""},
      {"http://example.com/a:b", "example.com", "", ""},  // ":" in the path
      {"http://[::1]:443/x", "::1", "443", ""},
      {"http://[2001:db8::7]/x", "2001:db8::7", "", ""},
      {"http://user:pw@host.example:81/p", "host.example", "81", ""},
      {"http://user@host.example/p", "host.example", "", ""},
      {"avertp://192.0.2.1:5000/live/s1", "192.0.2.1", "5000", ""},
      {"rtmp://host.example:1935", "host.example", "1935", ""},
      {"http://host.example:0080/p", "host.example", "0080", ""},  // digits as written
      {"http://u:1@[::1]:0443?q=a:b", "::1", "0443", ""},
      {"http://", "", "", ""},
      {"", "", "", "GetBaseUrl, no url"},
      {"example.com:80/path", "", "", "GetBaseUrl, invalid url: example.com:80/path"},
      {"http://bad host/", "", "", "GetBaseUrl, invalid url: http://bad host/"},
      // A "://" in the query is not the scheme's: host and port never come
      // from two different places.
      {"http:/h:1?u=http://x:80", "", "", "GetBaseUrl, invalid url: http:/h:1?u=http://x:80"},
      {"http:/h:1?http://x:y", "", "", "GetBaseUrl, invalid url: http:/h:1?http://x:y"},
      {"1http://h:1/", "", "", "GetBaseUrl, invalid url: 1http://h:1/"},
      {"svc+quic-1.0://h:7", "h", "7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log;
    EXPECT_EQ(QCUtility::GetBaseUrlString(c.url), c.host);
    std::vector<std::string> expected_log;
    if (*c.log != '\0') expected_log.push_back(c.log);
    EXPECT_EQ(log.texts(), expected_log);

    vexo::strutf8 host = QCUtility::GetBaseUrl(vexo::strutf8(c.url));
    EXPECT_EQ(host.length() > 0 ? std::string(host.data(), host.length()) : "", c.host);
    EXPECT_EQ(QCUtility::GetUrlPort(c.url), c.port);
  }
}

TEST(QCUtility, UrlLogLinesNameTheOperationAndHideUserInfo) {
  LogCapture log;
  EXPECT_EQ(QCUtility::GetUrlPort(""), "");
  EXPECT_EQ(QCUtility::GetUrlPort("http://user:secret@bad host/"), "");
  EXPECT_EQ(QCUtility::GetBaseUrlString("user:secret@host/x"), "");
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0].text, "GetUrlPort, no url");
  EXPECT_EQ(log.lines()[1].text, "GetUrlPort, invalid url: http://***@bad host/");
  EXPECT_EQ(log.lines()[2].text, "GetBaseUrl, invalid url: ***@host/x");
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, 3);
    EXPECT_EQ(line.module, "QCUtility");
    EXPECT_EQ(line.tag, "utility");
  }
}

TEST(QCUtility, HttpErrorClasses) {
  for (int code = 0; code < QCUtility::GetHttpErrorCount(); ++code) {
    bool network = code == 6 || code == 7 || code == 28 || code == 52 || code == 55 || code == 56;
    bool certificate = code == 35 || code == 60;
    EXPECT_EQ(QCUtility::IsNetworkError(code), network) << code;
    EXPECT_EQ(QCUtility::IsCertificateError(code), certificate) << code;
    EXPECT_FALSE(QCUtility::GetHttpErrorString(code).empty()) << code;
  }
  EXPECT_EQ(QCUtility::GetHttpErrorCount(), 97);
  EXPECT_EQ(QCUtility::GetHttpErrorString(0), "No error");
  EXPECT_EQ(QCUtility::GetHttpErrorString(28), "Timeout was reached");
}

TEST(QCUtility, NextSeqSkipsZeroWhenTheCounterWraps) {
  QCUtility::testing::SetSeqCounter(UINT32_MAX - 1);
  EXPECT_EQ(QCUtility::NextSeq(), UINT32_MAX);
  EXPECT_EQ(QCUtility::NextSeq(), 1u);
  EXPECT_EQ(QCUtility::NextSeq(), 2u);
}

TEST(QCUtility, NextSeqGivesConcurrentCallersDistinctValues) {
  QCUtility::testing::SetSeqCounter(UINT32_MAX - 5000);  // the run crosses the wrap
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(QCUtility::NextSeq());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
}

TEST(QCUtility, Ids) {
  int64_t before = GetSystemTimeUs();
  std::string id = QCUtility::MakeRequestId();
  int64_t after = GetSystemTimeUs();
  size_t dash = id.find('-');
  ASSERT_NE(dash, std::string::npos) << id;
  ASSERT_TRUE(AllDigits(id.substr(0, dash)) && AllDigits(id.substr(dash + 1))) << id;
  int64_t us = std::stoll(id.substr(0, dash));
  EXPECT_GE(us, before);
  EXPECT_LE(us, after);

  auto low = [] { return uint64_t{static_cast<uint32_t>(GetUnixTime() * 10000)}; };
  QCUtility::testing::SetSeqCounter(41);
  uint64_t low_before = low();
  uint64_t seq_id = QCUtility::MakeSeqId();
  uint64_t low_after = low();
  // The next sequence value, 42, is added to the wrapped 32-bit product.
  EXPECT_TRUE(seq_id == low_before + 42 || seq_id == low_after + 42) << seq_id;
}

TEST(QCUtility, EnvironmentNamesAndVersions) {
  EXPECT_EQ(QCUtility::GetEnvName(0), "test");
  EXPECT_EQ(QCUtility::GetEnvName(1), "online");
  EXPECT_EQ(QCUtility::GetEnvName(2), "alpha");
  EXPECT_EQ(QCUtility::GetEnvName(3), "");
  EXPECT_EQ(QCUtility::GetEnvName(-1), "");
  EXPECT_EQ(QCUtility::GetNetAgentVersion(), 17);
  std::string version = QCUtility::GetVersion();
  EXPECT_EQ(version.size(), 42u);
  // Four dot-separated numbers, "-stable-", six-digit date and time, a
  // ten-digit lower-case hexadecimal hash.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dash = version.find('-', start);
    parts.push_back(version.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  ASSERT_EQ(parts.size(), 5u) << version;
  EXPECT_EQ(std::count(parts[0].begin(), parts[0].end(), '.'), 3) << version;
  EXPECT_EQ(parts[1], "stable");
  EXPECT_TRUE(parts[2].size() == 6 && AllDigits(parts[2])) << version;
  EXPECT_TRUE(parts[3].size() == 6 && AllDigits(parts[3])) << version;
  EXPECT_EQ(parts[4].size(), 10u);
  EXPECT_EQ(parts[4].find_first_not_of("0123456789abcdef"), std::string::npos) << version;
}

TEST(QCUtility, IsUtf8ByLeadBytes) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE4\xB8", false},  // three-byte lead with one continuation
      {"\xE4\xB8\xAD", true},
      {"\x80", false},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3\x41", false},
      {"\xFC\x80\x80\x80\x80\x80", true},  // six-byte form by the lead-byte rule
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(QCUtility::IsUtf8(text), expected) << text;
  }
}

TEST(QCUtility, WideConversions) {
  EXPECT_EQ(QCUtility::WideToUtf8(L"a\u00e9\u4e2d\U0001F600"),
            "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(QCUtility::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "");

  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
    EXPECT_EQ(QCUtility::LocalToWide("a\xC3\xA9"), L"a\u00e9");
    std::string local = "unchanged";
    EXPECT_TRUE(QCUtility::Utf8ToLocal("a\xC3\xA9", local));
    EXPECT_EQ(local, "a\xC3\xA9");
  }
  std::setlocale(LC_CTYPE, "C");
  std::string out = "unchanged";
  EXPECT_FALSE(QCUtility::Utf8ToLocal("", out));
  EXPECT_FALSE(QCUtility::Utf8ToLocal("\xC3", out));  // not UTF-8
  EXPECT_EQ(out, "unchanged");
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
