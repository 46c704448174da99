/*
 * Tests the FEC encoder and decoder only through their callbacks. FecSent gathers each FEC packet
 * the encoder sends, and Recovered gathers each packet the decoder rebuilds, keyed by sequence.
 * AudioPacket builds the media packets, Buffer copies them into pool buffers, and PushRun drives
 * the encoder with one Push and one Emit per packet. The cases check the count and block-size
 * arithmetic, how the group size adapts, the FEC byte layout against an XOR worked out by hand,
 * what ends a group, which headers are refused, how old groups are dropped, and a seeded lossy run
 * end to end.
 */
#include "comp/transport/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"
#include "comp/lib_format/media_codes.h"

namespace {

using AVE::CRefDataBuffer;
using AVE::CRefPtr;
using Bytes = std::vector<uint8_t>;

// Drops every log message so that encoder and decoder logging stays out of the test output.
void Quiet(int, const char*) {}

class FecTest : public ::testing::Test {
 protected:
  void SetUp() override { AVE::SetLogCallback(&Quiet); }
  // Clears the callback again so that nothing outside this fixture still logs into Quiet.
  void TearDown() override { AVE::SetLogCallback(nullptr); }
};

// Collects what an encoder sends.
struct FecSent {
  // Static trampoline passed to the encoder with a FecSent as self; it copies only plane 0
  // (data[0], length[0]).
  static void Send(void* self, CRefPtr<CRefDataBuffer> p) {
    auto* s = static_cast<FecSent*>(self);
    s->packets.emplace_back(p->data[0], p->data[0] + p->length[0]);
  }
  std::vector<Bytes> packets;
};

// Collects what a decoder recovers, by sequence number.
struct Recovered {
  // Keyed by sequence number, so recovering the same sequence twice keeps only the last copy.
  static void Take(void* self, CRefDataBuffer* p, uint16_t seq) {
    static_cast<Recovered*>(self)->packets[seq] = Bytes(p->data[0], p->data[0] + p->length[0]);
  }
  std::map<uint16_t, Bytes> packets;
};

// An audio media packet as a sink sends it: class 2, the sequence in bytes
// 2-3, channel and session 0, the send time, then the payload.
Bytes AudioPacket(uint16_t seq, int payload, bool enciphered, uint32_t time, uint32_t salt) {
  // The header is 12 bytes, and header bytes left unset (4-7 among them) stay zero from
  // value-initialisation.
  Bytes p(static_cast<size_t>(12 + payload));
  // The low bit marks the packet as enciphered; the test of group boundaries flips it, and FEC
  // headers must keep it clear.
  p[0] = 0x20 | (enciphered ? 1 : 0);
  p[1] = 0x21;
  AVE::wire::PutU16(&p[2], seq);
  AVE::wire::PutU32(&p[8], time);
  // The payload depends on position, sequence and salt, so two packets never share a payload and
  // their XOR cannot cancel out.
  for (int i = 12; i < 12 + payload; ++i) p[i] = static_cast<uint8_t>(i * 31 + seq + salt);
  return p;
}

CRefPtr<CRefDataBuffer> Buffer(AVE::CRefDataBufferPool& pool, const Bytes& bytes) {
  CRefPtr<CRefDataBuffer> b;
  // EXPECT rather than ASSERT, because an ASSERT cannot return from a helper that returns a value.
  EXPECT_EQ(pool.Allocate(&b), 0);
  EXPECT_EQ(b->Allocate(1152), 0);
  std::memcpy(b->data[0], bytes.data(), bytes.size());
  b->length[0] = static_cast<int>(bytes.size());
  return b;
}

// Each row is k, loss r, q and the expected count m. Zero loss gives 0, m never goes above k ({5,
// 0.6} gives 5 and {64, 0.8} gives 64), and halving q takes {10, 0.1} from 2 to 1. Block sizes
// round up to a multiple of 8.
TEST_F(FecTest, RecoveryCountAndBlockSize) {
  const struct {
    int k;
    float r, q;
    int m;
  } counts[] = {{5, 0.2f, 1, 2},     {5, 0.6f, 1, 5},   {5, 0, 1, 0},     {10, 0.1f, 1, 2},
                {10, 0.1f, 0.5f, 1}, {64, 0.8f, 1, 64}, {20, 0.05f, 1, 2}};
  for (const auto& c : counts) {
    EXPECT_EQ(AVE::FecRecoveryCount(c.k, c.r, c.q), c.m) << c.k << " " << c.r << " " << c.q;
  }
  EXPECT_EQ(AVE::FecBlockSize(AVE::kFecAudio, 121), 128);  // 127 rounded up
  EXPECT_EQ(AVE::FecBlockSize(AVE::kFecAudio, 0), 8);      // = T
  EXPECT_EQ(AVE::FecBlockSize(AVE::kFecVideo, 100), 120);  // 100 + 11 + 6 = 117
}

TEST_F(FecTest, GroupSizeFollowsTheTarget) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  // From 5, a steady target of 15 takes the fourth call.
  const int sizes[] = {5, 5, 5, 15, 15};
  for (int size : sizes) {
    enc.SetMinMsgs(15);
    // The check runs after each call, so the first three calls leave 5 in place.
    EXPECT_EQ(enc.group_size(), size);
  }
  enc.SetMinMsgs(7);  // below 10: at once
  EXPECT_EQ(enc.group_size(), 7);
  // Like 15, the target must hold for four calls before the size moves, and even then it stops at
  // 64.
  enc.SetMinMsgs(200);  // capped at 64 once steady
  enc.SetMinMsgs(200);
  enc.SetMinMsgs(200);
  enc.SetMinMsgs(200);
  EXPECT_EQ(enc.group_size(), 64);

  // Through Emit: 50 packets/s, rtt 300 ms, r = 0.3 give the target 15.
  FecSent sent2;
  AVE::FECEncoder fed(AVE::kFecAudio, &FecSent::Send, &sent2);
  AVE::CRefDataBufferPool pool;
  // The loss of 0.3 and rtt of 300 ms feed the target; 1 is the same third argument every test
  // passes.
  fed.SetParams(0.3f, 300, 1);
  for (int i = 0; i < 100; ++i) {
    fed.Push(Buffer(pool, AudioPacket(static_cast<uint16_t>(i), 60, false, 0, 0)).Get(),
             static_cast<uint16_t>(i), static_cast<uint32_t>(1000 + 20 * i));
    fed.Emit();
  }
  EXPECT_EQ(fed.group_size(), 15);
}

TEST_F(FecTest, ParamsAreClamped) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  // A loss of 0.95 is cut to 0.8, the same top value FecRecoveryCount takes in the 64-packet row.
  enc.SetParams(0.95f, 5000, 1);
  EXPECT_FLOAT_EQ(enc.loss(), 0.8f);
  // A loss this small counts as none, which turns FEC off for the Push below.
  enc.SetParams(1e-7f, 100, 1);
  EXPECT_EQ(enc.loss(), 0);
  // FEC off: nothing stays pending.
  AVE::CRefDataBufferPool pool;
  enc.Push(Buffer(pool, AudioPacket(1, 50, false, 0, 0)).Get(), 1, 0);
  EXPECT_EQ(enc.pending(), 0);
}

// Pushes `count` packets from `first` through the encoder; the packets are
// kept in *kept by sequence number.
void PushRun(AVE::FECEncoder& enc, AVE::CRefDataBufferPool& pool, uint16_t first, int count,
             const std::vector<int>& payloads, bool enciphered, std::map<uint16_t, Bytes>* kept) {
  for (int i = 0; i < count; ++i) {
    const uint16_t seq = static_cast<uint16_t>(first + i);
    // The header's time runs 5000 + i, while Push gets 5000 + 20 * i, so the time kept in *kept is
    // not the send time.
    const Bytes p = AudioPacket(seq, payloads[i % payloads.size()], enciphered, 5000 + i, 0);
    (*kept)[seq] = p;
    enc.Push(Buffer(pool, p).Get(), seq, static_cast<uint32_t>(5000 + 20 * i));
    // Emit after every Push lets a group go out as soon as it is full.
    enc.Emit();
  }
}

TEST_F(FecTest, GroupOfThreeSizesRecoversTheLongPacket) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  AVE::CRefDataBufferPool pool;
  enc.SetParams(0.2f, 0, 1);
  std::map<uint16_t, Bytes> kept;
  // Only the 121-byte payload overruns the 120-byte chunk, so it sets the block at 128, as
  // FecBlockSize(kFecAudio, 121) gives.
  PushRun(enc, pool, 100, 5, {100, 121, 95, 100, 95}, false, &kept);
  // k = 5, r = 0.2: two FEC packets of 18 + 128 bytes.
  ASSERT_EQ(sent.packets.size(), 2u);
  // Each FEC header repeats bytes 0-1 of a plain media header, then carries 0x40 at byte 12, the
  // group's first sequence at 13-14, k, m and the packet's index.
  for (size_t j = 0; j < 2; ++j) {
    const Bytes& f = sent.packets[j];
    ASSERT_EQ(f.size(), 18u + 128u);
    EXPECT_EQ(f[0], 0x20);
    EXPECT_EQ(f[1], 0x21);
    EXPECT_EQ(f[12], 0x40);
    EXPECT_EQ(AVE::wire::GetU16(&f[13]), 100);
    EXPECT_EQ(f[15], 5);
    EXPECT_EQ(f[16], 2);
    EXPECT_EQ(f[17], j);
  }
  // Row 0 of the code is all ones: FEC packet 0 carries the XOR of the
  // blocks. Each tail (8 bytes) is written here by hand: the payload beyond
  // the 120-byte chunk (the 121st byte of the long packet comes first),
  // 0xFF filler, the packet sum of bytes 12 on, the sequence, B - p.
  Bytes chunk_xor(120, 0), tail_xor(8, 0);
  for (uint16_t s = 100; s < 105; ++s) {
    const Bytes& p = kept[s];
    const int payload = static_cast<int>(p.size()) - 12;
    // The chunk is the payload cut to 120 bytes and padded with 0xFF; a 95-byte payload gets 25
    // filler bytes.
    Bytes chunk(p.begin() + 12, p.begin() + 12 + std::min(payload, 120));
    chunk.resize(120, 0xFF);
    Bytes tail;
    if (payload > 120) tail.push_back(p[12 + 120]);
    tail.resize(2, 0xFF);
    const uint16_t sum = AVE::PacketChecksum16(p.data() + 12, payload);
    tail.insert(tail.end(), {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum),
                             static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s), 0,
                             static_cast<uint8_t>(128 - payload)});
    // Plain XOR works because every coefficient in row 0 is one.
    for (int i = 0; i < 120; ++i) chunk_xor[i] ^= chunk[i];
    for (int i = 0; i < 8; ++i) tail_xor[i] ^= tail[i];
  }
  EXPECT_EQ(Bytes(sent.packets[0].begin() + 18, sent.packets[0].begin() + 138), chunk_xor);
  EXPECT_EQ(Bytes(sent.packets[0].begin() + 138, sent.packets[0].end()), tail_xor);

  // The 121-byte packet and one other lost: both come back.
  Recovered rec;
  AVE::FECDecoder dec(AVE::kFecAudio, &Recovered::Take, &rec);
  for (uint16_t s : {100, 102, 104}) {
    const Bytes& p = kept[s];
    // No FEC has arrived yet, so no group can complete.
    EXPECT_EQ(dec.OnMediaPacket(p.data(), static_cast<int>(p.size()), s, 5000), nullptr);
  }
  // Three media packets and one FEC packet make four of the five needed, so still no group.
  EXPECT_EQ(dec.OnFecPacket(sent.packets[0].data(), 146), nullptr);
  // The second FEC packet brings the count to five and hands back the group.
  AVE::FECGroup* g = dec.OnFecPacket(sent.packets[1].data(), 146);
  ASSERT_NE(g, nullptr);
  dec.DecodeGroup(g);
  ASSERT_EQ(rec.packets.size(), 2u);
  for (uint16_t s : {101, 103}) {
    Bytes want = kept[s];
    Bytes got = rec.packets[s];
    ASSERT_EQ(got.size(), want.size()) << s;
    EXPECT_EQ(got[0], 0x28);  // class 2, rebuilt
    // Apart from bit 0x08 and the time, every byte must match, which shows the tail rebuilt the
    // exact length and the byte past the chunk.
    want[0] |= 0x08;
    for (int i = 8; i < 12; ++i) want[i] = got[i];  // the time is new
    EXPECT_EQ(got, want) << s;
    EXPECT_EQ(AVE::wire::GetU32(&got[8]), 0u);  // the FEC packets' time (not stamped here)
  }
}

TEST_F(FecTest, GapsAndEncryptionChangesStartNewGroups) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  AVE::CRefDataBufferPool pool;
  enc.SetParams(0.2f, 0, 1);
  std::map<uint16_t, Bytes> kept;
  // Three of the five packets a group needs, so all three stay pending.
  PushRun(enc, pool, 10, 3, {50}, false, &kept);
  EXPECT_EQ(enc.pending(), 3);
  // Sequence 20 does not follow 12, so the three old packets leave the group and the new run
  // starts a fresh one; no FEC covers 10-12.
  PushRun(enc, pool, 20, 3, {50}, false, &kept);  // a gap
  EXPECT_EQ(enc.pending(), 3);
  // A change of the enciphered bit ends the group just as a gap does.
  PushRun(enc, pool, 23, 1, {50}, true, &kept);  // the encryption bit changes
  EXPECT_EQ(enc.pending(), 1);
  PushRun(enc, pool, 24, 4, {50}, true, &kept);
  ASSERT_FALSE(sent.packets.empty());
  for (const Bytes& f : sent.packets) {
    // Every FEC packet sent belongs to the group that starts at 23, so the dropped partial groups
    // never produced any.
    EXPECT_EQ(AVE::wire::GetU16(&f[13]), 23);  // only the enciphered run
    EXPECT_EQ(f[15], 5);
    EXPECT_EQ(f[0] & 0x0F, 0);  // never marked enciphered
  }
  EXPECT_EQ(enc.pending(), 0);
}

TEST_F(FecTest, EmptyPayloadsAreSentButNeverRecovered) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  AVE::CRefDataBufferPool pool;
  enc.SetParams(0.5f, 0, 1);
  std::map<uint16_t, Bytes> kept;
  // With r = 0.5 the five empty packets yield five FEC packets, each with the minimum block of 8.
  PushRun(enc, pool, 1, 5, {0}, false, &kept);
  ASSERT_EQ(sent.packets.size(), 5u);
  EXPECT_EQ(sent.packets[0].size(), 18u + 8u);
  Recovered rec;
  AVE::FECDecoder dec(AVE::kFecAudio, &Recovered::Take, &rec);
  AVE::FECGroup* g = nullptr;
  // Only FEC packets reach the decoder, so all five media packets count as lost, and five FEC
  // packets are enough to complete the group.
  for (const Bytes& f : sent.packets) {
    AVE::FECGroup* r = dec.OnFecPacket(f.data(), static_cast<int>(f.size()));
    if (r != nullptr) g = r;
  }
  ASSERT_NE(g, nullptr);
  dec.DecodeGroup(g);
  // The group completes, yet no empty packet is handed back.
  EXPECT_TRUE(rec.packets.empty());
}

TEST_F(FecTest, OldGroupsAreRecycled) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  AVE::CRefDataBufferPool pool;
  enc.SetParams(0.2f, 0, 1);
  std::map<uint16_t, Bytes> kept;
  PushRun(enc, pool, 1, 5, {40}, false, &kept);
  ASSERT_EQ(sent.packets.size(), 2u);
  // Stamp the FEC packet's send time as the send path would.
  Bytes f = sent.packets[0];
  AVE::wire::PutU32(&f[8], 1000);
  Recovered rec;
  AVE::FECDecoder dec(AVE::kFecAudio, &Recovered::Take, &rec);
  // The group is created from the FEC packet alone, with the 1000 ms stamp as its time.
  dec.OnFecPacket(f.data(), static_cast<int>(f.size()));
  EXPECT_EQ(dec.active_groups(), 1);
  const Bytes later = AudioPacket(900, 40, false, 0, 0);
  // 11000 - 1000 = 10000 ms is still inside the limit.
  dec.OnMediaPacket(later.data(), static_cast<int>(later.size()), 900, 11000);  // 10 s: kept
  EXPECT_EQ(dec.active_groups(), 1);
  // One millisecond more and the group is recycled, so the limit is exactly 10000 ms and is
  // checked as media arrives.
  dec.OnMediaPacket(later.data(), static_cast<int>(later.size()), 901, 11001);  // older
  EXPECT_EQ(dec.active_groups(), 0);
}

TEST_F(FecTest, HostileHeadersAreDroppedAndCounted) {
  Recovered rec;
  AVE::FECDecoder dec(AVE::kFecAudio, &Recovered::Take, &rec);
  // Builds a bare FEC header with the given k, m and index, followed by a zeroed block of the
  // given size.
  auto fec = [](int k, int m, int index, int block) {
    Bytes p(static_cast<size_t>(18 + block), 0);
    p[0] = 0x20;
    p[1] = 0x21;
    p[12] = 0x40;
    p[15] = static_cast<uint8_t>(k);
    p[16] = static_cast<uint8_t>(m);
    p[17] = static_cast<uint8_t>(index);
    return p;
  };
  const struct {
    const char* name;
    Bytes packet;
    bool counted;
  } cases[] = {
      {"k = 200", fec(200, 2, 0, 64), true}, {"index 250", fec(5, 2, 250, 64), true},
      {"m above k", fec(3, 4, 0, 64), true}, {"k = 0", fec(0, 1, 0, 64), true},
      {"block 0", fec(5, 2, 0, 0), true},    {"block not a multiple of 8", fec(5, 2, 0, 20), true},
      {"truncated", Bytes(17, 0x20), false},
  };
  int counted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(dec.OnFecPacket(c.packet.data(), static_cast<int>(c.packet.size())), nullptr)
        << c.name;
    if (c.counted) ++counted;
    EXPECT_EQ(dec.refused_headers(), counted) << c.name;
    // None of the refused packets may leave a group behind.
    EXPECT_EQ(dec.active_groups(), 0) << c.name;
  }
  // A sound header is taken.
  const Bytes ok = fec(5, 2, 1, 64);
  // An incomplete but valid header opens a group without returning it.
  dec.OnFecPacket(ok.data(), static_cast<int>(ok.size()));
  EXPECT_EQ(dec.active_groups(), 1);
}

// 20 ms audio packets through the encoder, a seeded 10 % loss, the decoder:
// every restored packet equals the lost one but for bit 0x08 and bytes 8-11.
TEST_F(FecTest, LossyRunRestoresLostPackets) {
  FecSent sent;
  AVE::FECEncoder enc(AVE::kFecAudio, &FecSent::Send, &sent);
  AVE::CRefDataBufferPool pool;
  Recovered rec;
  AVE::FECDecoder dec(AVE::kFecAudio, &Recovered::Take, &rec);
  // The fixed seed makes the loss pattern repeatable; adding or removing any rng() call below
  // changes which packets are lost.
  std::mt19937 rng(7);
  std::map<uint16_t, Bytes> lost;
  int sent_media = 0;
  enc.SetParams(0.2f, 300, 1);
  for (int i = 0; i < 1500; ++i) {
    // Starting at 65000 means the sequence wraps past 65535 after 536 packets.
    const uint16_t seq = static_cast<uint16_t>(65000 + i);  // wraps
    const uint32_t now = static_cast<uint32_t>(100000 + 20 * i);
    // Payloads run from 60 to 199 bytes, and encryption flips every 300 packets, which ends the
    // group at each flip.
    const Bytes p = AudioPacket(seq, 60 + static_cast<int>(rng() % 140), (i / 300) % 2 == 1, now,
                                static_cast<uint32_t>(rng()));
    ++sent_media;
    // One in ten media packets is lost; the rest go to the decoder before the encoder sees them,
    // as they would at a receiver.
    if (rng() % 10 == 0) {
      lost[seq] = p;
    } else if (AVE::FECGroup* g =
                   dec.OnMediaPacket(p.data(), static_cast<int>(p.size()), seq, now)) {
      dec.DecodeGroup(g);
    }
    const size_t before = sent.packets.size();
    enc.Push(Buffer(pool, p).Get(), seq, now);
    enc.Emit();
    for (size_t j = before; j < sent.packets.size(); ++j) {
      Bytes f = sent.packets[j];
      // The stamp is the time the group's time and the 10 s recycling are measured from.
      AVE::wire::PutU32(&f[8], now);  // the send path's stamp
      if (rng() % 10 == 0) continue;  // FEC packets are lost too
      if (AVE::FECGroup* g = dec.OnFecPacket(f.data(), static_cast<int>(f.size()))) {
        dec.DecodeGroup(g);
      }
    }
  }
  int restored = 0;
  for (const auto& [seq, got] : rec.packets) {
    auto it = lost.find(seq);
    // A packet that was delivered must never come back as a recovery.
    ASSERT_NE(it, lost.end()) << "recovered a packet that was not lost: " << seq;
    Bytes want = it->second;
    ASSERT_EQ(got.size(), want.size()) << seq;
    EXPECT_EQ(got[0], want[0] | 0x08) << seq;
    for (int i = 8; i < 12; ++i) want[i] = got[i];
    want[0] |= 0x08;
    EXPECT_EQ(got, want) << seq;
    ++restored;
  }
  const double loss = 100.0 * static_cast<double>(lost.size()) / sent_media;
  const double residual = 100.0 * static_cast<double>(lost.size() - restored) / sent_media;
  std::printf("media %d, lost %zu (%.1f %%), restored %d, residual loss %.2f %%\n", sent_media,
              lost.size(), loss, restored, residual);
  // The bar is set loosely, since FEC packets are lost too and some groups cannot complete.
  EXPECT_GT(restored, static_cast<int>(lost.size()) / 2);
}

}  // namespace
