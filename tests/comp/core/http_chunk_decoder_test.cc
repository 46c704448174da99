/*
 * Checks the HTTP chunked-body decoder by feeding it byte strings and looking at what it returns,
 * what it hands to a consumer and what it logs. Feed returns how many input bytes it took, or -1
 * on a malformed body, and the caller must keep the untaken bytes and send them again in front of
 * the next ones. Decoded data goes to a consumer callback that may take only part of it; the
 * decoder holds the rest and offers it first on the next call. done() turns true after the
 * zero-size chunk and its trailer block, and bytes after that are taken but counted as ignored.
 */
#include "comp/core/http_chunk_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_test_util.h"

namespace {

// A consumer that takes at most `limit` bytes per call (all when negative).
struct ChunkSink {
  std::string got;
  int calls = 0;
  // Negative means take everything; 0 makes the decoder hold the whole chunk.
  int limit = -1;
  static int Take(void* self, const uint8_t* bytes, int length) {
    auto* s = static_cast<ChunkSink*>(self);
    ++s->calls;
    // Example: limit 2 with length 3 takes 2; limit 5 or -1 with length 3 takes all 3.
    const int n = s->limit < 0 || s->limit > length ? length : s->limit;
    s->got.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    return n;
  }
};

// Wraps Feed for std::string input and passes the decoder's return value through unchanged.
int Feed(AVE::HttpChunkDecoder& d, const std::string& s) {
  return d.Feed(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

struct ChunkCase {
  const char* name;
  std::vector<std::string> pieces;  // fed one after another, each with what was left
  bool fails;                       // the last Feed returns -1, else it takes everything
  std::string decoded;
  bool done;
  const char* log;  // a line the decoder must log, or null
};

TEST(HttpChunkDecoderTest, DecodesBodies) {
  // In "size line split" the lone "1" has no line end, so nothing is taken and it is parsed again
  // as "10", i.e. 16 data bytes.
  const ChunkCase cases[] = {
      {"one chunk and the end", {"4\r\nabcd\r\n0\r\n\r\n"}, false, "abcd", true, nullptr},
      {"chunk split", {"4\r\nab", "cd\r\n0\r\n\r\n"}, false, "abcd", true, nullptr},
      {"size line split",
       {"1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"},
       false,
       "0123456789abcdef",
       true,
       nullptr},
      {"extension ignored", {"3;name=value\r\nxyz\r\n0\r\n\r\n"}, false, "xyz", true, nullptr},
      {"upper-case hex and blanks",
       {"A  \r\n0123456789\r\n0\r\n\r\n"},
       false,
       "0123456789",
       true,
       nullptr},
      {"bare LF lines", {"2\nhi\n0\n\n"}, false, "hi", true, nullptr},
      {"trailers skipped",
       {"1\r\nx\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
       false,
       "x",
       true,
       "ignoring http trailer"},
      {"bytes after the end", {"0\r\n\r\nrest"}, false, "", true, nullptr},
      {"no end yet", {"2\r\nhi\r\n"}, false, "hi", false, nullptr},
      {"missing size", {"\r\n"}, true, "", false, "missing chunk-size"},
      {"non-hex size", {"zz\r\n"}, true, "", false, "Failed parsing HEX from: zz"},
      {"leading blank", {" 4\r\nabcd\r\n"}, true, "", false, "Failed parsing HEX from:  4"},
      {"size overflows", {"8000000000000000\r\n"}, true, "", false, "Failed parsing HEX"},
      {"unterminated data",
       {"2\r\nhiX\r\n"},
       true,
       "hi",
       false,
       "chunk data not terminated properly"},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexo::test::EngineLogCapture log;
    log.Clear();
    ChunkSink sink;
    AVE::HttpChunkDecoder d;
    d.SetConsumer({&sink, &ChunkSink::Take});
    std::string pending;
    int result = 0;
    // Mimics a network reader: each piece is appended to the bytes still pending and the whole is
    // fed again.
    for (const std::string& piece : c.pieces) {
      pending += piece;
      result = Feed(d, pending);
      // Only a positive count is dropped; 0 keeps everything for the next piece and -1 leaves
      // pending as it was.
      if (result > 0) pending.erase(0, static_cast<size_t>(result));
    }
    if (c.fails) {
      EXPECT_EQ(result, -1);
    } else {
      // Success means every byte was taken, including "rest" after the final chunk, which is
      // swallowed rather than returned.
      EXPECT_EQ(pending, "");
    }
    EXPECT_EQ(sink.got, c.decoded);
    EXPECT_EQ(d.done(), c.done);
    if (c.log != nullptr) {
      // The log only has to contain the line at least once.
      EXPECT_GE(log.Count(c.log), 1);
    }
  }
}

TEST(HttpChunkDecoderTest, WaitsForTheWholeChunk) {
  ChunkSink sink;
  AVE::HttpChunkDecoder d;
  d.SetConsumer({&sink, &ChunkSink::Take});
  // Only the size line is consumed until the data is all there.
  EXPECT_EQ(Feed(d, "4\r\nab"), 3);
  // The 3 is the length of "4\r\n"; with 2 of the 4 data bytes present the consumer is not called.
  EXPECT_EQ(sink.calls, 0);
  // "ab" is sent again with the rest: 4 data bytes plus CRLF make 6.
  EXPECT_EQ(Feed(d, "abcd\r\n"), 6);
  EXPECT_EQ(sink.got, "abcd");
  EXPECT_EQ(sink.calls, 1);
}

TEST(HttpChunkDecoderTest, KeepsWhatTheConsumerLeaves) {
  ChunkSink sink;
  sink.limit = 0;  // takes nothing for now
  AVE::HttpChunkDecoder d;
  d.SetConsumer({&sink, &ChunkSink::Take});
  // All 8 bytes ("3\r\n", "abc", "\r\n") are taken even though the consumer took none of the data.
  EXPECT_EQ(Feed(d, "3\r\nabc\r\n"), 8);
  EXPECT_EQ(d.held(), 3);
  sink.limit = 2;  // then two bytes per call: the held bytes come first
  // 12 is 3 + 4 + 3 + 2 bytes; "abcde" in order shows the held "abc" went out before "de".
  EXPECT_EQ(Feed(d, "2\r\nde\r\n0\r\n\r\n"), 12);
  EXPECT_EQ(sink.got, "abcde");
  EXPECT_EQ(d.held(), 0);
  EXPECT_TRUE(d.done());
  // After done, the 3 bytes are taken but only counted.
  EXPECT_EQ(Feed(d, "xyz"), 3);
  EXPECT_EQ(d.ignored_bytes(), 3);
}

// Trailing blanks are accepted ("FF  " is 255, "1a" is 26), but empty, blank-only, inner blanks, a
// sign, a 0x prefix and anything above INT64_MAX fail.
TEST(HttpChunkDecoderTest, ParseHexSize) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"1a", true, 26},
      {"FF  ", true, 255},
      {"7fffffffffffffff", true, INT64_MAX},
      {"", false, 0},
      {"  ", false, 0},
      {"g", false, 0},
      {"1 2", false, 0},
      {"-1", false, 0},
      {"0x10", false, 0},
      {"8000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The -7 sentinel shows a failed parse leaves the output untouched.
    int64_t value = -7;
    EXPECT_EQ(AVE::ParseHexSize(c.text, static_cast<int>(std::strlen(c.text)), &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : -7);
  }
}

}  // namespace
