// The retransmission observers fed arbitrary sequence numbers, media, send
// and arrival times (both packet forms, scans, clears, start numbers, link
// figures), and a sender's store fed pushes, acknowledgements and request
// packets decoded from the input. Nothing crashes; the observer never lists
// more than its capacity, hands requests in batches of at most its batch
// size in increasing number order; the store never holds more than its
// capacity and re-sends only copies it holds, marked re-sent.
#include <cstring>
#include <string>

#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"
#include "comp/lib_format/feedback.h"
#include "comp/transport/retransmit_observer.h"
#include "comp/transport/retransmitter.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

// The observer and the store call these static callbacks with &check as self. The loop sets batch,
// requested and fec just before the calls that read them.
struct Check {
  static void Request(void* self, const AVE::RetransmitEntry* r, int n, uint8_t, bool) {
    auto* c = static_cast<Check*>(self);
    FUZZ_CHECK(n >= 1 && n <= c->batch, "batch within the batch size");
    for (int i = 1; i < n; ++i) {
      // The difference is taken as signed 16 bits, so order survives wrap-around: 65535 followed
      // by 0 differs by 1, which counts as increasing.
      FUZZ_CHECK(static_cast<int16_t>(static_cast<uint16_t>(r[i].seq - r[i - 1].seq)) > 0,
                 "requests in increasing order");
    }
  }
  static void Resend(void* self, AVE::CRefDataBuffer* p) {
    auto* c = static_cast<Check*>(self);
    // Bit 0x02 of byte 0 must be set. Bytes 2 and 3, read by wire::GetU16, must hold the number
    // most recently passed to OnRequest.
    FUZZ_CHECK((p->data[0][0] & 0x02) != 0, "re-sent copies carry the mark");
    FUZZ_CHECK(AVE::wire::GetU16(p->data[0] + 2) == c->requested, "the requested number");
  }
  static bool Fec(void* self) { return static_cast<Check*>(self)->fec; }
  // Until SetBatchSize is called, the check allows only single requests.
  int batch = 1;
  uint16_t requested = 0;
  bool fec = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  const int capacities[] = {1, 5, 256, 512, 2048};
  // The seed's first byte, 2, picks capacity 256.
  const int capacity = capacities[in.Byte() % 5];
  Check check;
  AVE::CRetransmitObserver observer(capacity, &Check::Request, &check);
  // The store gets the same capacity; its second argument is true for the even capacities, that is
  // for all but 1 and 5.
  AVE::CRetransmitter2 store(capacity, (capacity & 1) == 0, &Check::Resend, &Check::Fec, &check);
  AVE::CRefDataBufferPool pool;
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    // Cases 0 and 1 both feed OnPacket, so that call comes up twice as often as the others.
    switch (op % 10) {
      case 0:
      case 1:
        observer.OnPacket(in.U16(), in.U32(), in.U32(), in.U32(), in.Bool());
        break;
      case 2:
        observer.OnPacketV21(in.U16(), in.U32(), in.U16(), in.U32(), in.U32(), in.Bool(),
                             in.Byte() % 2);
        break;
      case 3:
        observer.Scan(in.U32());
        break;
      case 4: {
        const uint8_t what = in.Byte();
        if (what % 4 == 0) observer.Clear();
        if (what % 4 == 1) observer.Reset();
        if (what % 4 == 2) observer.SetStartSeq(in.U16(), in.Bool());
        if (what % 4 == 3) {
          // The batch is from 1 to kMaxBatch. It is recorded in check before the observer takes
          // it, so that Request judges against the new size.
          check.batch = 1 + in.Byte() % AVE::CRetransmitObserver::kMaxBatch;
          observer.SetBatchSize(check.batch);
        }
        break;
      }
      case 5: {
        AVE::RetransmitNetStats stats;
        stats.rtt_ms = static_cast<float>(in.U16() % 5000);
        stats.rtt_dev_ms = static_cast<float>(in.U16() % 1000);
        stats.own_mean_ms = static_cast<float>(in.U16() % 5000);
        stats.own_dev_ms = static_cast<float>(in.U16() % 1000);
        stats.loss = in.Byte();
        stats.overuse = in.Bool();
        observer.SetNetStats(stats);
        break;
      }
      case 6: {  // the sender stores a packet
        AVE::CRefPtr<AVE::CRefDataBuffer> b;
        // Each packet gets a 64-byte buffer from the pool; the 4 to 63 bytes copied into it always
        // fit.
        if (pool.Allocate(&b) != 0 || b->Allocate(64) != 0) break;
        const std::string bytes = in.Bytes(4 + in.Byte() % 60);
        std::memcpy(b->data[0], bytes.data(), bytes.size());
        b->length[0] = static_cast<int>(bytes.size());
        b->flags = in.Bool() ? 0xA1 : 0x81;
        store.Push(b.Get(), in.U16(), in.U32());
        break;
      }
      case 7:
        store.OnAck(in.U16());
        break;
      case 8: {  // a request packet from a receiver
        const std::string packet = in.Bytes(in.U16() % 600);
        AVE::RetransmitRequest req;
        const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
        const int n = static_cast<int>(packet.size());
        // Bit 0x10 of the op picks the decoder, and a negative result drops the packet.
        const int r = (op & 0x10) != 0 ? AVE::DecodeBaseRequest(p, n, &req)
                                       : AVE::DecodeCountedRequest(p, n, &req);
        if (r < 0) break;
        check.fec = (op & 0x20) != 0;
        for (int i = 0; i < req.count; ++i) {
          const AVE::RetransmitEntry e = req.Entry(i);
          // The number is set before each OnRequest, so a Resend during that call is compared with
          // this entry.
          check.requested = e.seq;
          store.OnRequest(e.seq, e.request_number, e.credit);
        }
        break;
      }
      default: {
        const uint8_t what = in.Byte();
        if (what % 3 == 0) store.SetPeerVersion(in.Byte());
        if (what % 3 == 1) store.SetRequestLimit(static_cast<int8_t>(in.Byte()));
        if (what % 3 == 2) store.Reset();
        break;
      }
    }
    // Both capacity bounds are checked after every operation.
    FUZZ_CHECK(observer.entry_count() <= capacity, "observer within its capacity");
    FUZZ_CHECK(store.Count() <= store.Capacity(), "store within its capacity");
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  fuzz::Writer w;
  w.Byte(2);  // capacity 256
  const uint16_t seqs[] = {10, 11, 14, 12, 20, 13, 15, 16, 17, 18, 19};
  uint32_t t = 1000;
  for (uint16_t s : seqs) {
    // Each packet is op 0, its number, three U32 times and a Bool byte. The numbers arrive out of
    // order and with a gap, and the arrival time steps by 20.
    w.Byte(0).U16(s).U32(5000u + 20u * s).U32(t).U32(t).Byte(0);
    t += 20;
  }
  // Two scans follow at later times.
  w.Byte(3).U32(t + 100).Byte(3).U32(t + 5000);
  uint8_t packet[128];
  for (uint16_t s = 100; s < 110; ++s) {
    // Op 6 with length byte 20 gives 4 + 20 = 24 bytes, then a Bool, the number s and the time s;
    // this stores packets 100 to 109.
    w.Byte(6).Byte(20).Bytes(std::string(24, '\x20')).Byte(0).U16(s).U32(s);
  }
  AVE::CommandPrefix prefix;
  prefix.header.kind = 2;
  prefix.type = 0x80;
  prefix.code = AVE::kCmdRetransmitRequest;
  const AVE::RetransmitEntry entries[] = {{99, 1, 0}, {103, 1, 0}, {103, 2, 1}, {200, 1, 0}};
  // Of the requested numbers 99, 103 (twice) and 200, only 103 is held. The request is added to
  // the seed only if it encoded.
  const int n = AVE::EncodeCountedRequest(packet, sizeof(packet), prefix, entries, 4, true, 7);
  if (n > 0)
    w.Byte(8)
        .U16(static_cast<uint16_t>(n))
        .Bytes(std::string(reinterpret_cast<char*>(packet), static_cast<size_t>(n)));
  // Number 105 is acknowledged, then a four-byte packet numbered 110 is pushed (length byte 0
  // gives 4 + 0 bytes).
  w.Byte(7)
      .U16(105)
      .Byte(6)
      .Byte(0)
      .Bytes(std::string("\x20\x21\x00\x00", 4))
      .Byte(0)
      .U16(110)
      .U32(0);
  seeds.Add(w);
}
