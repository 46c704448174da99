// A QUIC stream's receive and send buffers under any sequence of the calls
// the session makes, checked against a byte model: received bytes come out
// in order; the unsent bytes are exactly those appended and not yet handed
// over; bytes handed to the transport stay readable until acknowledged.
//
// Input: a list of calls, each an operation byte and its arguments.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libquic_cli/quic_vexo_client_stream.h"

namespace {

using quic::QuicVexoClientStream;
using quic::StreamDataSpan;

struct Model {
  std::string received;  // not yet consumed
  std::string sent;      // every byte handed to the transport, from offset 0
  std::string unsent;    // appended, not yet handed over
  size_t dropped = 0;    // unsent when the write side was reset (kept in memory)
  uint64_t acked = 0;
  bool shut = false;
};

std::string Gather(const QuicVexoClientStream& stream, size_t max) {
  StreamDataSpan spans[8];
  size_t count = stream.GatherUnsent(spans, max);
  FUZZ_CHECK(count <= max, "no more spans than asked for");
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(spans[i].length > 0 || i + 1 == count, "empty spans only at the end");
    out.append(reinterpret_cast<const char*>(spans[i].data), spans[i].length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  QuicVexoClientStream stream(4, true);
  Model m;
  // Spans the transport was given and may still read to retransmit, with
  // their stream offsets: valid until acknowledged.
  struct Given {
    const uint8_t* data;
    size_t length;
    uint64_t offset;
  };
  std::vector<Given> given;
  for (int calls = 0; !in.empty() && calls < 300; ++calls) {
    switch (in.Byte() % 7) {
      case 0: {
        std::string bytes = in.ShortText();
        stream.AppendReceived(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        m.received += bytes;
        break;
      }
      case 1: {
        size_t n = in.Byte();
        stream.ConsumeReceived(n);
        m.received.erase(0, n);
        break;
      }
      case 2: {
        std::string bytes = in.ShortText();
        stream.AppendToSend(bytes);
        if (!m.shut) m.unsent += bytes;
        break;
      }
      case 3: {
        // The transport takes up to n of the unsent bytes.
        size_t n = in.Byte() % (m.unsent.size() + 1);
        std::string head = Gather(stream, 8);
        FUZZ_CHECK(m.unsent.compare(0, head.size(), head) == 0,
                   "gathered bytes are the unsent ones");
        n = n < head.size() ? n : head.size();
        StreamDataSpan spans[8];
        size_t count = stream.GatherUnsent(spans, 8);
        uint64_t offset = m.sent.size();
        for (size_t i = 0, left = n; i < count && left > 0; ++i) {
          size_t take = spans[i].length < left ? spans[i].length : left;
          given.push_back({spans[i].data, take, offset});
          offset += take;
          left -= take;
        }
        stream.MarkSent(n);
        m.sent += m.unsent.substr(0, n);
        m.unsent.erase(0, n);
        break;
      }
      case 4: {
        // The peer acknowledges the next stretch of what was sent.
        uint64_t outstanding = m.sent.size() - m.acked;
        uint64_t n = outstanding == 0 ? 0 : in.U16() % (outstanding + 1);
        stream.OnAcked(m.acked, n);
        m.acked += n;
        break;
      }
      case 5:
        stream.StopSending();
        m.shut = true;
        m.dropped += m.unsent.size();
        m.unsent.clear();
        break;
      default: {
        size_t max = 1 + in.Byte() % 8;
        std::string head = Gather(stream, max);
        FUZZ_CHECK(head.size() <= m.unsent.size() && m.unsent.compare(0, head.size(), head) == 0,
                   "gathered bytes start the unsent ones");
        if (max == 8 && head.size() < m.unsent.size()) {
          // Eight spans cover at most eight chunks: the rest is still there.
          FUZZ_CHECK(!head.empty(), "unsent bytes are offered");
        }
        break;
      }
    }
    FUZZ_CHECK(stream.received() == m.received, "received bytes in order");
    FUZZ_CHECK(stream.HasUnsent() == !m.unsent.empty(), "unsent flag");
    FUZZ_CHECK(stream.bytes_written() == m.sent.size(), "bytes written");
    FUZZ_CHECK(stream.bytes_buffered() == m.sent.size() + m.unsent.size() + m.dropped - m.acked,
               "bytes kept");
    FUZZ_CHECK(stream.write_shut() == m.shut, "write side state");
    for (size_t i = 0; i < given.size();) {
      const Given& g = given[i];
      if (g.offset + g.length <= m.acked) {
        given.erase(given.begin() + static_cast<long>(i));
        continue;
      }
      FUZZ_CHECK(
          m.sent.compare(g.offset, g.length, reinterpret_cast<const char*>(g.data), g.length) == 0,
          "bytes given to the transport stay until acknowledged");
      ++i;
    }
  }
  // Everything unsent is offered, in order, once enough spans are asked for.
  std::string all;
  while (stream.HasUnsent()) {
    std::string part = Gather(stream, 8);
    FUZZ_CHECK(!part.empty(), "unsent bytes are offered");
    stream.MarkSent(part.size());
    all += part;
  }
  FUZZ_CHECK(all == m.unsent, "the unsent bytes, in order");
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  Writer w;
  w.Byte(2).ShortText("GET /index HTTP/1.1\r\n").Byte(2).ShortText("Host: h\r\n\r\n");
  w.Byte(3).Byte(10).Byte(6).Byte(3).Byte(3).Byte(200).Byte(4).U16(12).Byte(4).U16(500);
  w.Byte(0).ShortText("HTTP/1.1 200 OK\r\n").Byte(1).Byte(9).Byte(0).ShortText("body");
  w.Byte(2).ShortText("more").Byte(5).Byte(2).ShortText("dropped").Byte(6).Byte(7);
  seeds.Add(w);
}
