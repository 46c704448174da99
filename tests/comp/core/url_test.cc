/*
 * Table tests for CUrl parsing. Each case gives an input, the Parse result, and every part the
 * accessors return afterwards. The result is 0 only when a scheme, a host and both an application
 * and a stream were found. Otherwise it is 1, and the parts after the point of failure stay empty.
 * A second test shows that each Parse resets every earlier part, even when it fails or gets null.
 */
#include "comp/core/url.h"

#include <gtest/gtest.h>

namespace {

// One row holds the expected output of Parse and of each accessor after it.
struct UrlCase {
  const char* url;
  int result;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* path;
  const char* query;  // null: none
  // The application is the path up to its last '/', and the stream is the rest. For example,
  // live/sub/stream gives live/sub and stream. A ':' in the second segment keeps that segment and
  // all after it with the stream.
  const char* app;
  const char* stream;
};

TEST(UrlTest, SplitsUrls) {
  const UrlCase cases[] = {
      {"avertp://h:9000/live/s1", 0, "avertp", "h", 9000, "live/s1", nullptr, "live", "s1"},
      {"http://example.com/live/s.flv?token=a&b=c", 0, "http", "example.com", 0, "live/s.flv",
       "token=a&b=c", "live", "s.flv"},
      {"rtmp://h/live/sub/stream", 0, "rtmp", "h", 0, "live/sub/stream", nullptr, "live/sub",
       "stream"},
      // A second segment with ':' in it stays with the stream.
      {"rtmp://h/live/a:b/c", 0, "rtmp", "h", 0, "live/a:b/c", nullptr, "live", "a:b/c"},
      {"http://[::1]:8080/live/s", 0, "http", "::1", 8080, "live/s", nullptr, "live", "s"},
      {"http://[2001:db8::5]/live/s", 0, "http", "2001:db8::5", 0, "live/s", nullptr, "live", "s"},
      {"avertp://h:65535/a/b?", 0, "avertp", "h", 65535, "a/b", nullptr, "a", "b"},
      // Host and application, but no stream.
      {"avertp://h/app", 1, "avertp", "h", 0, "app", nullptr, "app", ""},
      {"avertp://h/app/", 1, "avertp", "h", 0, "app/", nullptr, "app", ""},
      {"avertp://h", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://h:9000", 1, "avertp", "h", 9000, "", nullptr, "", ""},
      {"avertp://h?x=1", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://", 1, "avertp", "", 0, "", nullptr, "", ""},
      {"no-scheme/live/s", 1, "", "", 0, "", nullptr, "", ""},
      {"avertp://:9000/live/s", 1, "avertp", "", 0, "", nullptr, "", ""},
      // Ports: digits only, 1-65535, never wrapped.
      {"avertp://h:/live/s", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://h:0/live/s", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://h:65536/live/s", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://h:70000/live/s", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://h:80a/live/s", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"avertp://h:-1/live/s", 1, "avertp", "h", 0, "", nullptr, "", ""},
      {"http://[::1/live/s", 1, "http", "", 0, "", nullptr, "", ""},
      {"http://[]/live/s", 1, "http", "", 0, "", nullptr, "", ""},
      {"http://[::1]x/live/s", 1, "http", "::1", 0, "", nullptr, "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    AVE::CUrl url;
    EXPECT_EQ(url.Parse(c.url), c.result);
    // Valid holds only for a result of 0.
    EXPECT_EQ(url.Valid(), c.result == 0);
    EXPECT_EQ(url.Scheme(), c.scheme);
    EXPECT_EQ(url.Host(), c.host);
    EXPECT_EQ(url.GetPort(), c.port);
    EXPECT_EQ(url.Path(), c.path);
    if (c.query == nullptr) {
      EXPECT_EQ(url.Query(), nullptr);
    } else {
      ASSERT_NE(url.Query(), nullptr);
      EXPECT_STREQ(url.Query(), c.query);
    }
    EXPECT_EQ(url.App(), c.app);
    EXPECT_EQ(url.Stream(), c.stream);
  }
}

TEST(UrlTest, ParseReplacesEveryPart) {
  AVE::CUrl url;
  // The first parse fills every part, so the second parse must clear the port, the query and the
  // stream.
  ASSERT_EQ(url.Parse("http://a:81/x/y?q=1"), 0);
  EXPECT_EQ(url.Parse("avertp://b/live"), 1);
  EXPECT_EQ(url.Host(), "b");
  EXPECT_EQ(url.GetPort(), 0);
  EXPECT_EQ(url.Query(), nullptr);
  EXPECT_EQ(url.Stream(), "");
  // Null fails and empties the whole URL, host included.
  EXPECT_EQ(url.Parse(nullptr), 1);
  EXPECT_EQ(url.Url(), "");
  EXPECT_EQ(url.Host(), "");
}

}  // namespace
