// The FEC decoders (audio and video) fed streams of FEC and media packets:
// arbitrary ones, and ones an encoder wrote with bytes changed. Nothing
// crashes or reads out of bounds; every packet handed out as recovered
// carries the rebuilt mark, the decoder's class and a length within a
// block.
#include <cstring>
#include <string>

#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"
#include "comp/transport/fec.h"
#include "fuzz/fuzz_support.h"

namespace {

void Quiet(int, const char*) {}

struct Check {
  static void Recovered(void* self, AVE::CRefDataBuffer* p, uint16_t seq) {
    auto* c = static_cast<Check*>(self);
    FUZZ_CHECK(p->length[0] >= 12 && p->length[0] <= AVE::kFecPacketCapacity,
               "recovered length within a block");
    FUZZ_CHECK((p->data[0][0] >> 4) == c->klass && (p->data[0][0] & 0x08) != 0,
               "recovered packets are marked rebuilt");
    FUZZ_CHECK(AVE::wire::GetU16(p->data[0] + 2) == seq, "sequence in bytes 2-3");
  }
  int klass;
};

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  // The code tables live while a decoder does; one kept for the whole run
  // saves building them for every input.
  static AVE::FECDecoder* const keeper = new AVE::FECDecoder(AVE::kFecAudio, nullptr, nullptr);
  (void)keeper;
  fuzz::Reader in(data, size);
  const AVE::FecKind kind = (in.Byte() & 1) != 0 ? AVE::kFecVideo : AVE::kFecAudio;
  Check check{AVE::FecConstants(kind).packet_class};
  {
    AVE::FECDecoder dec(kind, &Check::Recovered, &check);
    while (!in.empty()) {
      const uint8_t op = in.Byte();
      const std::string packet = in.Bytes(in.U16() % 1400);
      const int n = static_cast<int>(packet.size());
      AVE::FECGroup* g = nullptr;
      if ((op & 3) == 0) {
        g = dec.OnFecPacket(U8(packet), n);
      } else if ((op & 3) == 1) {
        g = dec.OnMediaPacket(U8(packet), n, in.U16(), in.U32());
      } else if ((op & 3) == 2) {
        dec.Reset();
      } else {  // a media packet with its own transport sequence
        const std::string head = packet + std::string(4, '\0');
        g = dec.OnMediaPacket(U8(packet), n, AVE::wire::GetU16(U8(head) + 2), in.U32());
      }
      if (g != nullptr) dec.DecodeGroup(g);
    }
  }
  AVE::SetLogCallback(nullptr);
  return 0;
}

namespace {

// A run of media packets and the encoder's FEC packets, in the order a
// receiver could see them with every third media packet lost.
struct SeedRun {
  static void Send(void* self, AVE::CRefPtr<AVE::CRefDataBuffer> p) {
    auto* run = static_cast<SeedRun*>(self);
    run->w.Byte(0).U16(static_cast<uint16_t>(p->length[0]));
    run->w.Bytes(
        std::string(reinterpret_cast<const char*>(p->data[0]), static_cast<size_t>(p->length[0])));
  }
  fuzz::Writer w;
};

}  // namespace

void fuzz::WriteSeeds(Seeds& seeds) {
  for (AVE::FecKind kind : {AVE::kFecAudio, AVE::kFecVideo}) {
    SeedRun run;
    run.w.Byte(kind == AVE::kFecVideo ? 1 : 0);
    AVE::CRefDataBufferPool pool;
    AVE::FECEncoder enc(kind, &SeedRun::Send, &run);
    enc.SetParams(0.3f, 100, 1);
    const int klass = AVE::FecConstants(kind).packet_class;
    for (int i = 0; i < 12; ++i) {
      const uint16_t seq = static_cast<uint16_t>(40 + i);
      std::string p(static_cast<size_t>(30 + 7 * i), '\0');
      p[0] = static_cast<char>(klass << 4);
      p[1] = 0x21;
      p[2] = static_cast<char>(seq >> 8);
      p[3] = static_cast<char>(seq);
      for (size_t j = 12; j < p.size(); ++j) p[j] = static_cast<char>(j * 7 + i);
      if (i % 3 != 0) run.w.Byte(1).U16(static_cast<uint16_t>(p.size())).Bytes(p).U16(seq).U32(0);
      AVE::CRefPtr<AVE::CRefDataBuffer> b;
      pool.Allocate(&b);
      b->Allocate(1152);
      std::memcpy(b->data[0], p.data(), p.size());
      b->length[0] = static_cast<int>(p.size());
      enc.Push(b.Get(), seq, static_cast<uint32_t>(20 * i));
      enc.Emit();
    }
    seeds.Add(run.w);
  }
}
