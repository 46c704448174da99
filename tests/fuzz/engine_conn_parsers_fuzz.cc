// What the engine's connections read from peers: the URL splitter, the
// chunked body decoder, the HTTP response head, the FLV tag reader and the
// framing of packets over TCP. A selector byte picks the parser; the rest is
// its input, cut into pieces as a connection would receive it.
#include <string>

#include "comp/core/engine_log.h"
#include "comp/core/flv_tag_reader.h"
#include "comp/core/http_chunk_decoder.h"
#include "comp/core/http_response_head.h"
#include "comp/core/tcp_client_conn_wrapper.h"
#include "comp/core/url.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

struct Taken {
  int calls = 0;
  int64_t bytes = 0;
  int limit = 0;  // per call; 0: everything
};

int Take(void* self, const uint8_t*, int length) {
  auto* t = static_cast<Taken*>(self);
  FUZZ_CHECK(length >= 0, "a negative length handed on");
  ++t->calls;
  const int n = t->limit > 0 && t->limit < length ? t->limit : length;
  t->bytes += n;
  return n;
}

int Tag(void* self, const uint8_t*, int size, uint32_t) {
  FUZZ_CHECK(size >= 0 && size <= 0xFFFFFF, "tag size out of range");
  ++static_cast<Taken*>(self)->calls;
  return 0;
}

int Event(void*, int event) {
  FUZZ_CHECK(event == 1 || event == 2, "unknown event");
  return 0;
}

// Feeds `input` in pieces of `step` bytes to `feed`, keeping what it leaves
// in front of the next piece, as a connection's buffer does.
template <typename Feed>
void FeedInPieces(const std::string& input, size_t step, Feed feed) {
  std::string held;
  for (size_t pos = 0; pos < input.size(); pos += step) {
    held += input.substr(pos, step);
    const int n =
        feed(reinterpret_cast<const uint8_t*>(held.data()), static_cast<int>(held.size()));
    FUZZ_CHECK(n >= -1 && n <= static_cast<int>(held.size()), "consumed more than offered");
    if (n < 0) return;
    held.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  const uint8_t selector = in.Byte();
  const size_t step = 1 + in.Byte() % 64;
  const std::string input = in.Rest();

  switch (selector % 5) {
    case 0: {
      AVE::CUrl url;
      const int result = url.Parse(input.c_str());
      FUZZ_CHECK(result == 0 || result == 1, "parse result");
      if (result == 0) {
        FUZZ_CHECK(!url.Host().empty() && !url.App().empty() && !url.Stream().empty(),
                   "a valid URL has host, application and stream: " + fuzz::Hex(input));
        FUZZ_CHECK(url.PortText().empty() == (url.GetPort() == 0), "port text and number agree");
      }
      break;
    }
    case 1: {
      Taken taken;
      taken.limit = static_cast<int>(step % 7);
      AVE::HttpChunkDecoder decoder;
      decoder.SetConsumer({&taken, &Take});
      FeedInPieces(input, step, [&](const uint8_t* p, int n) { return decoder.Feed(p, n); });
      FUZZ_CHECK(decoder.held() >= 0, "held bytes");
      break;
    }
    case 2: {
      AVE::HttpResponseHead head;
      const AVE::HttpHeadResult result = AVE::ParseHttpResponseHead(
          reinterpret_cast<const uint8_t*>(input.data()), static_cast<int>(input.size()), &head);
      if (result == AVE::kHttpHeadDone) {
        FUZZ_CHECK(head.length > 0 && head.length <= static_cast<int>(input.size()),
                   "head length within the input");
        FUZZ_CHECK(!head.location.matched || !head.location.value.empty(), "empty Location kept");
      }
      break;
    }
    case 3: {
      Taken tags;
      AVE::CFlvTagReader reader;
      reader.SetCallbacks({&tags, &Tag}, {&tags, &Tag}, {nullptr, &Event});
      FeedInPieces(input, step, [&](const uint8_t* p, int n) { return reader.Feed(p, n); });
      break;
    }
    case 4: {
      Taken frames;
      FeedInPieces(input, step, [&](const uint8_t* p, int n) {
        const int r = AVE::ScanFrames(p, n, {&frames, &Take});
        // A bad header drops the whole run, as the connection does.
        return r < 0 ? n : r;
      });
      break;
    }
  }
  return 0;
}

namespace fuzz {

void WriteSeeds(Seeds& seeds) {
  auto add = [&](uint8_t selector, uint8_t step, const std::string& body) {
    Writer w;
    w.Byte(selector).Byte(step).Bytes(body);
    seeds.Add(w);
  };
  add(0, 0, "avertp://h:9000/live/s1");
  add(0, 0, "http://[::1]:8080/live/sub/s.flv?token=1");
  add(1, 3, "4\r\nabcd\r\n3;ext=1\r\nxyz\r\n0\r\nTrailer: 1\r\n\r\n");
  add(2, 0,
      "HTTP/1.1 302 Found\r\nLocation:  http://a/live/s\r\nTransfer-Encoding: chunked\r\n\r\n");
  add(2, 0, "HTTP/1.0 200 OK\nServer: x\r\n\r\n");
  const std::string flv_header("FLV\x01\x04\x00\x00\x00\x09", 9);
  const std::string tag("\x00\x00\x00\x00\x08\x00\x00\x02\x00\x00\x10\x01\x00\x00\x00\xAF\x01", 17);
  add(3, 5, flv_header + tag + tag);
  add(4, 6, std::string("\xA6\x04\x00\x02hi\xA6\x08\x00\x01\x00\x00\x00\x00z", 15));
}

}  // namespace fuzz
