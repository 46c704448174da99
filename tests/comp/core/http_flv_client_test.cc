/*
 * Runs CHttpFlvClient against a scripted peer on a local TCP listener, and tests two of its parts
 * alone: the HTTP response-head parser and the FLV tag reader. Each scripted case starts a peer
 * thread that reads the client's request up to the blank line, writes the response in pieces and
 * then either closes or waits for the client to close. The client reports through state, audio and
 * video callbacks on its own thread, so Seen records them under a mutex and the test polls it with
 * ConnEvents::WaitFor until a state 6 report arrives. The FLV bytes are built by hand with
 * FlvHeader and Tag, so each case knows exactly which tags must come out and with which
 * timestamps.
 */
#include "comp/core/http_flv_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "comp/core/flv_tag_reader.h"
#include "comp/core/http_response_head.h"
#include "conn_test_util.h"
#include "core_test_util.h"

namespace {

// FLV bytes written by hand: the 9-byte file header, then tags, each after
// its 4-byte previous-tag size.
std::string FlvHeader(uint32_t header_size = 9) {
  // The FLV signature, version 1 and flags 5 (audio and video present), followed by the header
  // size as four big-endian bytes.
  std::string h("FLV\x01\x05", 5);
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>(header_size >> shift);
  // Only sizes above 9 are padded, so FlvHeader(5) still sends 9 bytes while declaring 5.
  if (header_size > 9) h += std::string(header_size - 9, '\0');
  return h;
}

// Layout after the 4 unread bytes: type, 24-bit big-endian data size, 24-bit timestamp, then
// ts_ext as bits 24 to 31; e.g. ts24 0x10 with ts_ext 1 must read back as (1 << 24) + 16.
std::string Tag(uint8_t type, const std::string& data, uint32_t ts24, uint8_t ts_ext) {
  std::string t(4, '\0');  // previous tag size, not read
  t += static_cast<char>(type);
  const auto n = static_cast<uint32_t>(data.size());
  t += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  t += {static_cast<char>(ts24 >> 16), static_cast<char>(ts24 >> 8), static_cast<char>(ts24)};
  t += static_cast<char>(ts_ext);
  t += std::string(3, '\0');  // stream id
  return t + data;
}

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<int, int>> states;
  std::vector<std::pair<std::string, uint32_t>> audio;
  int video = 0;
  std::string location;

  // Keeps each audio tag's data with its full timestamp so the cases can compare both.
  static int Audio(void* self, const uint8_t* data, int size, uint32_t ts) {
    auto* s = static_cast<Seen*>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->audio.emplace_back(std::string(reinterpret_cast<const char*>(data), size), ts);
    return 0;
  }
  static int Video(void* self, const uint8_t*, int, uint32_t) {
    auto* s = static_cast<Seen*>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    ++s->video;
    return 0;
  }
  // extra is read as a RedirectRecord only when error is kRedirect; location is copied by its
  // length, not up to a terminator.
  static int State(void* self, int state, int error, const char*, void* extra) {
    auto* s = static_cast<Seen*>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->states.emplace_back(state, error);
    if (error == AVE::CHttpFlvClient::kRedirect) {
      auto* r = static_cast<AVE::CHttpFlvClient::RedirectRecord*>(extra);
      s->location.assign(r->location, static_cast<size_t>(r->length));
    }
    return 0;
  }
  std::vector<std::pair<int, int>> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
};

// The distinct states in order, repeats of state 2 folded.
std::vector<std::pair<int, int>> Folded(const std::vector<std::pair<int, int>>& all) {
  std::vector<std::pair<int, int>> out;
  for (const auto& s : all) {
    // Only state 2 repeats are dropped, so an expectation does not depend on how many reads the
    // response head took; any other repeat still shows up.
    if (!out.empty() && out.back() == s && s.first == 2) continue;
    out.push_back(s);
  }
  return out;
}

struct FlvCase {
  const char* name;
  bool head;
  std::vector<std::string> pieces;  // written one after another by the peer
  // True: the peer closes after its last piece; false: it waits for the client to close first.
  bool peer_closes;
  // Compared after Folded, as (state, error) pairs.
  std::vector<std::pair<int, int>> states;
  size_t audio_tags;
  int video_tags;
  // A line the client must log at least once, or null.
  const char* log;
};

TEST(HttpFlvClientTest, AgainstScriptedPeers) {
  // Audio "a1" at 0x10 with extended byte 1, a script tag (type 18), a video tag (type 9) and
  // audio "a2" at 63: two audio reports and one video report, and the script tag reaches neither
  // callback.
  const std::string tags = Tag(8,
                               "\xAF\x01"
                               "a1",
                               0x000010, 1) +
                           Tag(18, "script", 0, 0) + Tag(9, "\x17\x01v", 40, 0) +
                           Tag(8,
                               "\xAF\x01"
                               "a2",
                               63, 0);
  const std::string body = FlvHeader() + tags;
  // Wraps s as one chunk with an extension to be skipped; e.g. 30 bytes become "1e;x=y\r\n", the
  // data, then CRLF.
  auto chunk = [](const std::string& s) {
    char size[16];
    std::snprintf(size, sizeof(size), "%zx", s.size());
    return std::string(size) + ";x=y\r\n" + s + "\r\n";
  };
  const std::string ok11 = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n";
  // Cases where the peer closes after the body end in (6, 203); errors found before the body end
  // with the same error in both the last state 2 or 3 report and state 6.
  const FlvCase cases[] = {
      {"plain body",
       false,
       {ok11 + body},
       true,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 203}},
       2,
       1,
       nullptr},
      {"split in a header line",
       false,
       {"HTTP/1.1 200 OK\r\nContent-Ty", "pe: video/x-flv\r\n\r\n" + body.substr(0, 20),
        body.substr(20)},
       true,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 203}},
       2,
       1,
       "partial header, restart header parsing"},
      {"chunked body",
       false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, 30)) +
        chunk(body.substr(30)) + "0\r\n\r\n"},
       true,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 203}},
       2,
       1,
       "chunked data eof"},
      // HTTP/1.0 does not consult Transfer-Encoding: the body is read plainly.
      {"1.0 ignores chunked",
       false,
       {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body},
       true,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 203}},
       2,
       1,
       nullptr},
      {"short FLV header size",
       false,
       {ok11 + FlvHeader(5) + tags},
       true,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 203}},
       2,
       1,
       "header size error"},
      {"HEAD",
       true,
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
       true,
       {{1, 0}, {2, 0}, {3, 0}, {6, 203}},
       0,
       0,
       nullptr},
      {"redirect",
       false,
       {"HTTP/1.1 302 Found\r\nLocation: \t http://b/live/s\r\n\r\n"},
       false,
       {{1, 0}, {2, 0}, {2, 205}, {6, 203}},
       0,
       0,
       "[302] ==> [http://b/live/s]"},
      {"3xx without Location",
       false,
       {"HTTP/1.1 301 Moved\r\n\r\n"},
       false,
       {{1, 0}, {2, 0}, {2, 201}, {6, 201}},
       0,
       0,
       "[301] without location"},
      {"404",
       false,
       {"HTTP/1.1 404 Not Found\r\n\r\n"},
       false,
       {{1, 0}, {2, 0}, {2, 201}, {6, 201}},
       0,
       0,
       "response [404]"},
      {"not HTTP",
       false,
       {"ICY 200 OK\r\n\r\n"},
       false,
       {{1, 0}, {2, 0}, {2, 200}, {6, 200}},
       0,
       0,
       "protocol error [ICY 200 O]"},
      {"not FLV",
       false,
       {ok11 + "<html>nothing here</html>"},
       false,
       {{1, 0}, {2, 0}, {3, 0}, {3, 202}, {6, 202}},
       0,
       0,
       "signature error"},
      {"bad chunk",
       false,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       false,
       {{1, 0}, {2, 0}, {3, 0}, {3, 204}, {6, 204}},
       0,
       0,
       "Failed parsing HEX"},
      {"head too long",
       false,
       {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(AVE::kMaxHttpHeadBytes, 'p')},
       false,
       {{1, 0}, {2, 0}, {2, 201}, {6, 201}},
       0,
       0,
       "response header too long"},
  };
  for (const FlvCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexo::test::EngineLogCapture log;
    log.Clear();
    vexo::test::TcpListener listener;
    std::string request;
    Seen seen;
    vexo::test::ConnEvents waiter;
    std::thread peer([&] {
      const int fd = listener.Accept();
      if (fd < 0) return;
      std::string got;
      // One byte at a time with a 5000 ms limit, so the peer stops exactly at the blank line and a
      // silent client cannot hang it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const std::string more = vexo::test::ReadExactly(fd, 1, 5000);
        if (more.empty()) break;
        got += more;
      }
      request = got;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        // Counted before writing, so the wait below sees only reports caused by this piece.
        const size_t reports = seen.States().size();
        vexo::test::WriteAll(fd, c.pieces[i]);
        // The next piece goes once this one has been read (it reports a
        // state), so the pieces arrive as separate reads.
        if (i + 1 < c.pieces.size()) {
          waiter.WaitFor([&] { return seen.States().size() > reports; }, 5000);
        }
      }
      if (c.peer_closes) {
        close(fd);
      } else {
        // The client closes on its error; wait for that, then close.
        vexo::test::ReadExactly(fd, 1, 5000);
        close(fd);
      }
    });
    AVE::CHttpFlvClient client(false);
    client.SetAudioCallback({&seen, &Seen::Audio});
    client.SetVideoCallback({&seen, &Seen::Video});
    client.SetStateCallback({&seen, &Seen::State});
    const std::string url =
        "http://127.0.0.1:" + std::to_string(listener.port()) + "/live/s.flv?k=v";
    // c.head selects HEAD instead of GET, as the request check below shows.
    ASSERT_EQ(client.Start(url.c_str(), nullptr, nullptr, c.head), 0);
    // Every case ends with a state 6 report; waiting for it ends the client's work for the case.
    EXPECT_TRUE(waiter.WaitFor([&] {
      const auto s = seen.States();
      return !s.empty() && s.back().first == 6;
    }));
    // Joining first guarantees request is written and the peer is done before it is checked.
    peer.join();
    client.Stop();
    EXPECT_EQ(Folded(seen.States()), c.states);
    EXPECT_EQ(seen.audio.size(), c.audio_tags);
    EXPECT_EQ(seen.video, c.video_tags);
    if (c.audio_tags == 2) {
      EXPECT_EQ(seen.audio[0], std::make_pair(std::string("\xAF\x01"
                                                          "a1"),
                                              (1u << 24) + 16));
      // 63 needs no extended byte, so it arrives as is.
      EXPECT_EQ(seen.audio[1].second, 63u);
    }
    if (c.log != nullptr) {
      EXPECT_GE(log.Count(c.log), 1);
    }
    const std::string method = c.head ? "HEAD" : "GET";
    // The request must match byte for byte: method, path with query, Host with the port and a
    // fixed header set.
    EXPECT_EQ(request, method + " /live/s.flv?k=v HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(listener.port()) +
                           "\r\nAccept: */*\r\nUser-Agent: Shockwave Flash\r\nConnection: "
                           "Keep-Alive\r\nCache-Control: no-cache\r\n\r\n");
    if (std::string(c.name) == "redirect") {
      EXPECT_EQ(seen.location, "http://b/live/s");
    }
  }
}

TEST(HttpFlvClientTest, StopReportsClosedWithoutError) {
  vexo::test::TcpListener listener;
  Seen seen;
  vexo::test::ConnEvents waiter;
  AVE::CHttpFlvClient client(false);
  client.SetStateCallback({&seen, &Seen::State});
  // This URL is refused with -1 and adds no state report, as the list checked below shows.
  EXPECT_EQ(client.Start("http://127.0.0.1/nostream", nullptr, nullptr, false), -1);
  const std::string url = "http://localhost:" + std::to_string(listener.port()) + "/live/s";
  // The address given wins over the URL's host.
  ASSERT_EQ(client.Start(url.c_str(), "127.0.0.1", nullptr, false), 0);
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  // Waits for the first report, (1, 0), before stopping.
  ASSERT_TRUE(waiter.WaitFor([&] { return !seen.States().empty(); }));
  client.Stop();
  // Stopping before any response gives only (1, 0) and then (6, 0), with no error.
  EXPECT_EQ(seen.States(), (std::vector<std::pair<int, int>>{{1, 0}, {6, 0}}));
  EXPECT_EQ(client.state(), 0);
  close(fd);
}

// A response that is being read while Stop begins still ends in a clean
// close: the state callback holds the reader until Stop has started.
TEST(HttpFlvClientTest, StopDuringTheResponseReportsClosedWithoutError) {
  vexo::test::TcpListener listener;
  struct Held : Seen {
    AVE::CHttpFlvClient* client = nullptr;
    static int State(void* self, int state, int error, const char* url, void* extra) {
      auto* h = static_cast<Held*>(self);
      Seen::State(self, state, error, url, extra);
      if (state == AVE::CHttpFlvClient::kResponseArriving) {
        // Keeps the client's thread inside the callback, in 10 ms sleeps up to 500 times (about 5
        // s), until Stop has set kStopping.
        for (int i = 0; i < 500 && h->client->state() != AVE::CHttpFlvClient::kStopping; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      return 0;
    }
  } held;
  vexo::test::ConnEvents waiter;
  AVE::CHttpFlvClient client(false);
  held.client = &client;
  client.SetStateCallback({&held, &Held::State});
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/live/s.flv";
  // A HEAD request, so the response below has no body to read.
  ASSERT_EQ(client.Start(url.c_str(), nullptr, nullptr, true), 0);
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(waiter.WaitFor([&] { return !held.States().empty(); }));
  vexo::test::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  // Two reports mean the arriving report has been made, so Stop starts while the response is being
  // handled.
  ASSERT_TRUE(waiter.WaitFor([&] { return held.States().size() >= 2; }));
  client.Stop();
  const auto states = held.States();
  ASSERT_FALSE(states.empty());
  // The last report must still be a clean close, (6, 0).
  EXPECT_EQ(states.back(), std::make_pair(6, 0));
  close(fd);
}

// The head reader alone, on heads a connection can deliver.
TEST(HttpResponseHeadTest, Heads) {
  struct Case {
    const char* name;
    std::string bytes;
    AVE::HttpHeadResult result;
    int status;
    const char* location;  // null: none
    const char* transfer_encoding;
  } cases[] = {
      {"too short", "HTTP/1.", AVE::kHttpHeadMore, 0, nullptr, nullptr},
      {"status line only", "HTTP/1.1 200 OK\r\n", AVE::kHttpHeadMore, 200, nullptr, nullptr},
      {"no CR yet", "HTTP/1.1 200 OK", AVE::kHttpHeadMore, 200, nullptr, nullptr},
      {"CR without LF", "HTTP/1.1 200 OK\rX\r\n\r\n", AVE::kHttpHeadBadLine, 200, nullptr, nullptr},
      {"letters for status", "HTTP/1.1 2x0 OK\r\n\r\n", AVE::kHttpHeadBadLine, 0, nullptr, nullptr},
      {"not HTTP", "HTTPS/1.1 200\r\n\r\n", AVE::kHttpHeadBadProtocol, 0, nullptr, nullptr},
      {"complete", "HTTP/1.1 302 Found\r\nLocation:   http://x/a/b  \r\n\r\nBODY",
       AVE::kHttpHeadDone, 302, "http://x/a/b", nullptr},
      {"later Location wins", "HTTP/1.1 302 F\r\nLocation: a\r\nLocation: b\r\n\r\n",
       AVE::kHttpHeadDone, 302, "b", nullptr},
      {"empty Location ignored", "HTTP/1.1 302 F\r\nLocation:  \r\n\r\n", AVE::kHttpHeadDone, 302,
       nullptr, nullptr},
      {"case matters", "HTTP/1.1 302 F\r\nlocation: a\r\n\r\n", AVE::kHttpHeadDone, 302, nullptr,
       nullptr},
      {"LF CR and single ends",
       "HTTP/1.1 200 OK\r\nA: 1\n\rB: 2\rTransfer-Encoding: chunked\r\n\r\n", AVE::kHttpHeadDone,
       200, nullptr, "chunked"},
      {"1.0 ignores Transfer-Encoding", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       AVE::kHttpHeadDone, 200, nullptr, nullptr},
      {"LF-only head never completes", "HTTP/1.1 200 OK\r\nA: 1\n\nbody bytes\n\n",
       AVE::kHttpHeadMore, 200, nullptr, nullptr},
  };
  // Only CRLF CRLF ends a head: "\n\r" and a lone "\r" count as line ends and the head still
  // completes, an LF-only head never does, and a CR followed by anything but LF is a bad line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVE::HttpResponseHead head;
    EXPECT_EQ(AVE::ParseHttpResponseHead(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                         static_cast<int>(c.bytes.size()), &head),
              c.result);
    // status is set as soon as the status line parses, even when more bytes are needed.
    EXPECT_EQ(head.status, c.status);
    // Location is matched by exact case, trimmed of blanks on both sides, ignored when empty, and
    // a later one replaces an earlier one.
    EXPECT_EQ(head.location.matched, c.location != nullptr);
    if (c.location != nullptr) {
      EXPECT_EQ(head.location.value, c.location);
    }
    EXPECT_EQ(head.transfer_encoding.matched, c.transfer_encoding != nullptr);
    if (c.result == AVE::kHttpHeadDone && std::string(c.name) == "complete") {
      // length covers the head through its blank line: the input size less the 4 bytes of "BODY".
      EXPECT_EQ(head.length, static_cast<int>(c.bytes.size()) - 4);
    }
  }
}

TEST(FlvTagReaderTest, ReadsWholeTagsOnly) {
  Seen seen;
  // Counts each reader event by its index.
  int events[3] = {};
  AVE::CFlvTagReader reader;
  reader.SetCallbacks({&seen, &Seen::Audio}, {&seen, &Seen::Video},
                      {events, [](void* e, int event) {
                         ++static_cast<int*>(e)[event];
                         return 0;
                       }});
  // The first tag takes 4 + 11 + 3 = 18 bytes.
  const std::string stream = FlvHeader() + Tag(8, "abc", 5, 0) + Tag(8, "defg", 0xFFFFFF, 0xFF);
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  // 8 bytes are less than the 9-byte header, so nothing is taken.
  EXPECT_EQ(reader.Feed(p, 8), 0);           // not even the header
  // 26 bytes are the header plus 17 of the first tag's 18, so only the header's 9 are taken.
  EXPECT_EQ(reader.Feed(p, 9 + 15 + 2), 9);  // the header; the tag is not whole
  EXPECT_EQ(events[1], 1);
  // The rest holds both tags whole, so all of it is taken.
  EXPECT_EQ(reader.Feed(p + 9, static_cast<int>(stream.size()) - 9),
            static_cast<int>(stream.size()) - 9);
  ASSERT_EQ(seen.audio.size(), 2u);
  EXPECT_EQ(seen.audio[0], std::make_pair(std::string("abc"), 5u));
  // 0xFFFFFF with extended byte 0xFF combine to 0xFFFFFFFF.
  EXPECT_EQ(seen.audio[1], std::make_pair(std::string("defg"), 0xFFFFFFFFu));

  AVE::CFlvTagReader bad;
  bad.SetCallbacks({}, {}, {events, [](void* e, int event) {
                              ++static_cast<int*>(e)[event];
                              return 0;
                            }});
  const std::string not_flv = "FLX\x01\x05\x00\x00\x00\x09";
  // A wrong signature fails the feed with -1 and reports event 2 once.
  EXPECT_EQ(bad.Feed(reinterpret_cast<const uint8_t*>(not_flv.data()), 9), -1);
  EXPECT_EQ(events[2], 1);
}

}  // namespace
