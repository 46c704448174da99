/*
 * Forward error correction for media packets. The encoder collects a run of consecutive media
 * packets and lays each out as a block of B bytes: a chunk of payload read in place from the
 * packet, and a tail holding the rest of the payload, 0xFF filler, the carried header bytes, a
 * checksum, the sequence number and B - p. It then sends m recovery packets computed by FecCode
 * over the k blocks. The decoder gathers media and recovery packets into groups ordered by base
 * sequence number, and parks early media in a 256-slot ring. When a group has k packets with media
 * missing, DecodeGroup rebuilds the lost blocks in the recovery packets' buffers and Restore turns
 * each back into a media packet.
 */
#include "comp/transport/fec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "comp/core/cs_packet_header.h"
#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"
#include "comp/lib_format/media_codes.h"
#include "comp/transport/fec_code.h"

namespace AVE {

namespace {

// Per-kind layout numbers, read through FecConstants; ParseFecHeader, BuildTail, DecodeGroup and
// Restore take the header, offset, carried and tail sizes from them.
constexpr FecKindConstants kAudioConstants{kPacketAudio, 18, 12, 0, 8};
constexpr FecKindConstants kVideoConstants{kPacketVideo, 23, 23, 11, 24};
constexpr int kTrailer = 6;  // check, sequence number, B - p
// OnMediaPacket recycles the oldest group when a media packet's time is more than this far past
// that group's time.
constexpr uint32_t kGroupMaxAgeMs = 10000;
// OnFecPacket recycles the oldest groups until no more than this many remain, before it adds one.
constexpr int kMaxGroups = 64;
// Size of the decoder's media ring and the bound on a group's slot index: k + index must stay
// below it.
constexpr int kRingSlots = 256;

// The code tables live while any encoder or decoder does.
std::mutex g_users_lock;
int g_users = 0;

void AcquireCode() {
  std::lock_guard<std::mutex> lock(g_users_lock);
  // The first user initialises the tables and the last one, in ReleaseCode, frees them; the lock
  // keeps the count and each init or release in step across threads.
  if (g_users++ == 0) FecCodeInit(kFecCodeVersion);
}

void ReleaseCode() {
  std::lock_guard<std::mutex> lock(g_users_lock);
  if (--g_users == 0) FecCodeRelease();
}

int RoundUp8(int n) { return (n + 7) / 8 * 8; }

// Bytes a buffer's plane 0 can hold from its start.
int Room(const CDataBufferImpl& b) {
  // With no block behind plane 0, only its current length counts as room.
  if (!b.block[0]) return b.length[0];
  return b.block[0]->Capacity() - b.offset[0];
}

// The tail of a media packet's block (T bytes): payload beyond the chunk,
// 0xFF filler, carried header, check, sequence number, B - p.
void BuildTail(const FecKindConstants& c, const uint8_t* packet, int length, uint16_t seq,
               int block, uint8_t* tail) {
  // p is the payload length past the offset, and chunk = B - T is the part kept in the packet
  // itself. Only payload past the chunk moves to the start of the tail, so a block read from the
  // chunk's start holds the whole payload back to back.
  const int p = length - c.offset;
  const int chunk = block - c.tail;
  int pos = 0;
  if (p > chunk) {
    std::memcpy(tail, packet + c.offset + chunk, static_cast<size_t>(p - chunk));
    pos = p - chunk;
  }
  // The filler ends where the carried bytes begin. This needs p - chunk <= filler_end, that is p
  // <= B - carried - 6, which FecBlockSize gives the encoder and DecodeGroup checks for the
  // decoder.
  const int filler_end = c.tail - c.carried - kTrailer;
  if (pos < filler_end) std::memset(tail + pos, 0xFF, static_cast<size_t>(filler_end - pos));
  std::memcpy(tail + filler_end, packet + kPacketHeaderSize, static_cast<size_t>(c.carried));
  uint8_t* trailer = tail + c.tail - kTrailer;
  wire::PutU16(trailer, PacketChecksum16(packet + kPacketHeaderSize, length - kPacketHeaderSize));
  wire::PutU16(trailer + 2, seq);
  // B - p lets Restore find the payload length again: for example, B 120 and p 100 store 20.
  wire::PutU16(trailer + 4, static_cast<uint16_t>(block - p));
}

// Pads the chunk in the packet's own buffer (0xFF up to B - T bytes from
// A); false when the buffer cannot hold them.
bool PadChunk(const FecKindConstants& c, CDataBufferImpl* b, int block) {
  const int chunk = block - c.tail;
  // The filler is written behind length[0], which is left as it is.
  if (Room(*b) < c.offset + chunk) return false;
  const int p = b->length[0] - c.offset;
  if (p < chunk) std::memset(b->data[0] + c.offset + p, 0xFF, static_cast<size_t>(chunk - p));
  return true;
}

}  // namespace

const FecKindConstants& FecConstants(FecKind kind) {
  return kind == kFecVideo ? kVideoConstants : kAudioConstants;
}

int ParseFecHeader(FecKind kind, const uint8_t* packet, int length, FecHeader* out) {
  const FecKindConstants& c = FecConstants(kind);
  if (length < kFecMinHeader || length < c.header) return kFecHeaderShort;
  FecHeader h;
  h.base = wire::GetU16(packet + 13);
  h.k = packet[15];
  h.m = packet[16];
  h.index = packet[17];
  h.time = wire::GetU32(packet + 8);
  h.block = length - c.header;
  // Refused: empty or oversized groups, more recovery packets than media ones, an index past m, a
  // slot k + index outside the ring, and a block that is not a multiple of 8 or is too small for
  // the tail or for the carried bytes plus trailer.
  if (h.k == 0 || h.k > kFecMaxGroup || h.m == 0 || h.m > h.k || h.index >= h.m ||
      h.k + h.index >= kRingSlots || h.block % 8 != 0 || h.block < c.tail ||
      h.block < c.carried + kTrailer) {
    return kFecHeaderOutOfRange;
  }
  *out = h;
  return kFecHeaderOk;
}

int FecBlockSize(FecKind kind, int max_payload) {
  const FecKindConstants& c = FecConstants(kind);
  // Longest payload plus carried bytes plus the 6-byte trailer, rounded up to 8: for example, 100
  // + 11 + 6 = 117 gives 120.
  return RoundUp8(std::max(max_payload, 0) + c.carried + kTrailer);
}

int FecRecoveryCount(int k, float r, float q) {
  if (r <= 0) return 0;
  // m = ceil(k * r / (1 - r) * q), where the 1e-9 keeps an exact product from rounding up on float
  // error. For example, k 10, r 0.2 and q 1 give 2.5, so 3 packets; the result is never more than
  // k.
  const double m = std::ceil(static_cast<double>(k) * r / (1.0 - r) * q - 1e-9);
  return std::min(k, static_cast<int>(m));
}

// ---------------------------------------------------------------------------
// Encoder

FECEncoder::FECEncoder(FecKind kind, SendFn send, void* context)
    : c_(FecConstants(kind)), send_(send), context_(context) {
  AcquireCode();
}

FECEncoder::~FECEncoder() {
  Reset();
  ReleaseCode();
}

void FECEncoder::SetParams(float loss, int rtt_ms, float redundancy) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // Loss is held to 0-0.8, and tiny values count as 0, which makes Push drop everything; the cap
  // keeps 1 - r in FecRecoveryCount away from 0.
  r_ = loss > 0.8f ? 0.8f : (loss < 1e-6f ? 0.0f : loss);
  rtt_ = rtt_ms > 2000 ? 2000 : rtt_ms;
  q_ = redundancy;
}

void FECEncoder::DropAll() {
  // Releases only the occupied slots, walking from head_ in ring order.
  for (int i = 0; i < count_; ++i) ring_[(head_ + i) % kFecMaxGroup].Reset();
  head_ = 0;
  count_ = 0;
}

void FECEncoder::Reset() {
  VEXO_DCHECK_RUN_ON(&thread_);
  DropAll();
  last_seq_ = 0;
  rtt_ = 0;
  rate_.Reset();
  std::vector<uint8_t>().swap(tails_);
  LogPrint("[Info] FEC Enc Reset. \n");
}

void FECEncoder::Push(CRefDataBuffer* packet, uint16_t seq, uint32_t time_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  rate_.Add(time_ms);
  // With no loss to cover, the packet is not kept and any collected group is dropped.
  if (r_ == 0) {
    DropAll();
    return;
  }
  // A group holds only consecutive sequence numbers, 16-bit wrap included; a gap drops what was
  // collected, and this packet starts a new group.
  if (count_ > 0 && seq != static_cast<uint16_t>(last_seq_ + 1)) {
    LogPrint("[Info] fec -- reset: %d, %d\n", last_seq_, seq);
    DropAll();
  }
  // The low bit of the first byte must match across a group, and a change starts a new group; the
  // decoder checks the same bit in AddMedia.
  const int bit = packet->length[0] > 0 ? packet->data[0][0] & 0x01 : 0;
  if (count_ == 0) {
    enc_bit_ = bit;
  } else if (bit != enc_bit_) {
    DropAll();
    enc_bit_ = bit;
  }
  // A full ring loses its oldest packet so that the newest is always kept.
  if (count_ == kFecMaxGroup) {
    ring_[head_].Reset();
    head_ = (head_ + 1) % kFecMaxGroup;
    --count_;
    LogPrint("[Info] FEC encoder buffer full!\n");
  }
  const int slot = (head_ + count_) % kFecMaxGroup;
  ring_[slot].Reset(packet);
  seqs_[slot] = seq;
  ++count_;
  last_seq_ = seq;
}

void FECEncoder::SetMinMsgs(int a) {
  // Targets under 10 take effect at once. Larger ones are rounded up to a multiple of 5 (for
  // example, 18 becomes 20) and take effect once stable_ passes 2 through repeats of the same
  // value in a row, capped at kFecMaxGroup.
  if (a < 10) {
    group_size_ = a;
    return;
  }
  const int c = ((a - 1) / 5 + 1) * 5;
  const int b = last_target_;
  if (b == c) {
    ++stable_;
    if (stable_ > 2 && group_size_ != c) group_size_ = std::min(c, kFecMaxGroup);
  } else if (std::abs(b - c) < 10 && group_size_ == 5 && std::abs(b - 5) > 10 &&
             std::abs(c - 5) > 10) {
    ++stable_;
    if (stable_ > 5) {
      group_size_ = std::min({b, c, kFecMaxGroup});
      LogPrint("FEC encode: Init SetMinMsgs:%d\n", group_size_);
    }
  } else {
    stable_ = 0;
  }
  last_target_ = c;
}

void FECEncoder::Emit() {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (count_ == 0) return;
  const float rate = rate_.Rate();
  // Target = packet rate * rtt in seconds * g, where g is 3.5 or 4.2 times the loss, clamped to
  // 0.5-3, with a floor of 5. For example, rate 30, rtt 500 ms and loss 0.3 give g 1.26 and 30 *
  // 0.5 * 1.26 = 18.9, so 18, which SetMinMsgs rounds to 20.
  const double f = rate >= 35 ? 3.5 : 4.2;
  const double g = std::clamp(f * r_, 0.5, 3.0);
  int target = static_cast<int>(static_cast<int>(rate) * rtt_ * 0.001 * g);
  if (target < 5) target = 5;
  SetMinMsgs(target);
  // The group waits until it has group_size_ packets; after EncodeGroup it is dropped either way,
  // even when encoding stopped early.
  if (r_ == 0 || count_ < group_size_) return;
  EncodeGroup();
  DropAll();
}

void FECEncoder::EncodeGroup() {
  const int k = count_;
  CRefDataBuffer* packets[kFecMaxGroup];
  int max_payload = 0;
  for (int i = 0; i < k; ++i) {
    packets[i] = ring_[(head_ + i) % kFecMaxGroup].Get();
    const int p = packets[i]->length[0] - c_.offset;
    if (p < 0) return;  // shorter than its headers: not a media packet
    max_payload = std::max(max_payload, p);
  }
  // One block size for the whole group, set by its longest payload; shorter payloads are padded
  // with 0xFF.
  const int block =
      FecBlockSize(c_.packet_class == kPacketVideo ? kFecVideo : kFecAudio, max_payload);
  const int m = FecRecoveryCount(k, r_, q_);
  // No recovery packets when the loss asks for none, or when the header plus block would not fit
  // one output packet.
  if (m == 0 || c_.header + block > kFecPacketCapacity) return;
  const int chunk = block - c_.tail;

  // tails_ holds k tails of T bytes each, built apart from the packets; the chunks are read in
  // place from each packet's buffer after padding.
  tails_.resize(static_cast<size_t>(k * c_.tail));
  const uint8_t* chunks[kFecMaxGroup];
  const uint8_t* tails[kFecMaxGroup];
  for (int i = 0; i < k; ++i) {
    CRefDataBuffer* b = packets[i];
    if (!PadChunk(c_, b, block)) return;
    BuildTail(c_, b->data[0], b->length[0], seqs_[(head_ + i) % kFecMaxGroup], block,
              &tails_[static_cast<size_t>(i * c_.tail)]);
    chunks[i] = b->data[0] + c_.offset;
    tails[i] = &tails_[static_cast<size_t>(i * c_.tail)];
  }
  // outputs_ holds the m recovery chunks first, then the m recovery tails.
  outputs_.resize(static_cast<size_t>(m * block));
  uint8_t* chunk_out = outputs_.data();
  uint8_t* tail_out = outputs_.data() + m * chunk;
  // Chunks and tails are coded separately with the same k and m, so recovery packet j gets chunk j
  // and tail j.
  if (chunk > 0 && FecCodeEncode(k, m, chunks, chunk_out, chunk) != 0) return;
  if (FecCodeEncode(k, m, tails, tail_out, c_.tail) != 0) return;

  // base is the first packet's sequence number; the decoder places members by their distance from
  // it.
  const uint16_t base = seqs_[head_];
  for (int j = 0; j < m; ++j) {
    CRefPtr<CRefDataBuffer> out;
    if (pool_.Allocate(&out) != 0 || out->Allocate(kFecPacketCapacity) != 0) return;
    uint8_t* p = out->data[0];
    std::memset(p, 0, static_cast<size_t>(c_.header));
    PacketHeader h;
    h.kind = c_.packet_class;
    EncodePacketHeader(p, c_.header, h);
    // FEC type at byte 12, then base, k, m and this packet's index j; the rest of the header keeps
    // what EncodePacketHeader and the zero fill left.
    p[12] = kFecTypeByte;
    wire::PutU16(p + 13, base);
    p[15] = static_cast<uint8_t>(k);
    p[16] = static_cast<uint8_t>(m);
    p[17] = static_cast<uint8_t>(j);
    if (chunk > 0) std::memcpy(p + c_.header, chunk_out + j * chunk, static_cast<size_t>(chunk));
    std::memcpy(p + c_.header + chunk, tail_out + j * c_.tail, static_cast<size_t>(c_.tail));
    // A recovery packet is header plus block, chunk then tail, the layout DecodeGroup and Restore
    // read back.
    out->length[0] = c_.header + block;
    send_(context_, std::move(out));
  }
}

// ---------------------------------------------------------------------------
// Decoder

void FECGroup::Clear() {
  // Slots 0 to k-1 hold media by distance from base, and slots from k on hold recovery packets.
  for (CRefPtr<CRefDataBuffer>& s : slots) s.Reset();
  base = 0;
  time = 0;
  end = 0;
  m = 0;
  k = 0;
  block = 0;
  received = 0;
  media = 0;
  // 255: no media packet seen yet, so AddMedia accepts either bit.
  enc_bit = 255;
  done = false;
}

FECDecoder::FECDecoder(FecKind kind, RecoveredFn recovered, void* context)
    : c_(FecConstants(kind)), recovered_fn_(recovered), context_(context) {
  AcquireCode();
}

FECDecoder::~FECDecoder() {
  Reset();
  group_pool_.Clear();
  ReleaseCode();
}

CRefPtr<CRefDataBuffer> FECDecoder::Copy(const uint8_t* packet, int length) {
  CRefPtr<CRefDataBuffer> b;
  // Room for the block behind a media packet's headers as well.
  const int size = std::max(length, c_.offset + kFecPacketCapacity);
  // Empty when the pool or the allocation fails; callers then drop the packet.
  if (buffers_.Allocate(&b) != 0 || b->Allocate(size) != 0) return {};
  std::memcpy(b->data[0], packet, static_cast<size_t>(length));
  b->length[0] = length;
  return b;
}

FECGroup* FECDecoder::FindGroup(uint16_t seq) {
  for (GenericQueue::CNodeBase* n = groups_.Front(); n != nullptr; n = n->next) {
    auto* g = static_cast<FECGroup*>(n);
    // Cleared groups (k 0) never match.
    if (g->k > 0 && g->Holds(seq)) return g;
  }
  return nullptr;
}

void FECDecoder::RecycleOldest() {
  // The front of groups_ has the lowest base sequence number, since OnFecPacket inserts in order.
  GenericQueue::CNodeBase* n = groups_.PopFront();
  if (n == nullptr) return;
  auto* g = static_cast<FECGroup*>(n);
  g->Clear();
  group_pool_.Put(g);
}

void FECDecoder::ClearRing() {
  for (CRefPtr<CRefDataBuffer>& r : ring_) r.Reset();
  start_slot_ = 0;
  start_seq_ = 0;
  span_ = 0;
  stored_ = 0;
}

void FECDecoder::Reset() {
  VEXO_DCHECK_RUN_ON(&thread_);
  ClearRing();
  too_old_ = 0;
  while (!groups_.Empty()) RecycleOldest();
  LogPrint("[Info] FECDecoder RESET!!!!!\n");
}

FECGroup* FECDecoder::Status(FECGroup* g) {
  // received counts media and recovery packets alike. Fewer than k cannot decode yet; k or more
  // with media missing returns the group for DecodeGroup; with all media present there is nothing
  // to recover, so the buffers go and the group is done.
  if (g->received < g->k) return nullptr;
  if (g->media < g->k) return g;
  for (CRefPtr<CRefDataBuffer>& s : g->slots) s.Reset();
  g->done = true;
  return nullptr;
}

bool FECDecoder::AddMedia(FECGroup* g, CRefPtr<CRefDataBuffer> packet, uint16_t seq) {
  // idx is the 16-bit distance from base, so a sequence number before base wraps to a large idx
  // and fails the check, which clears the whole group.
  const int idx = static_cast<uint16_t>(seq - g->base);
  const int bit = packet->data[0][0] & 0x01;
  if (idx >= g->k) {
    LogPrint("[Error] fec dec -- group idx error[%d|%d|%d].\n", seq, g->base, g->k);
    g->Clear();
    return false;
  }
  if (g->enc_bit != 255 && g->enc_bit != bit) {
    LogPrint("[Error] fec dec -- EncryptType error.\n");
    g->Clear();
    return false;
  }
  // A duplicate is refused without touching the group.
  if (g->slots[idx]) return false;
  g->enc_bit = bit;
  g->slots[idx] = std::move(packet);
  g->seqs[idx] = seq;
  ++g->received;
  ++g->media;
  return true;
}

FECGroup* FECDecoder::OnFecPacket(const uint8_t* packet, int length) {
  VEXO_DCHECK_RUN_ON(&thread_);
  while (groups_.Count() > kMaxGroups) RecycleOldest();
  FecHeader h;
  const int parsed =
      ParseFecHeader(c_.packet_class == kPacketVideo ? kFecVideo : kFecAudio, packet, length, &h);
  if (parsed == kFecHeaderShort) {
    LogPrint("[WARN] fec dec -- header err! len:%d\n", length);
    return nullptr;
  }
  if (parsed != kFecHeaderOk) {
    ++refused_headers_;
    LogPrint("[WARN] fec dec -- header out of range [k=%d, m=%d, index=%d, len=%d]\n", packet[15],
             packet[16], packet[17], length);
    return nullptr;
  }
  FECGroup* g = FindGroup(h.base);
  if (g != nullptr) {
    if (g->done) return nullptr;
    // Packets of one group must share the block size; a mismatch clears the group.
    if (h.block != g->block) {
      LogPrint("[Error] fec dec -- packet len error[%d|%d|%d].\n", length, c_.header, g->block);
      g->Clear();
      return nullptr;
    }
    // The recovery slot is k + index, shifted by the distance between this packet's base and the
    // group's.
    const int slot = g->k + h.index + static_cast<uint16_t>(h.base - g->base);
    if (slot >= kRingSlots || g->slots[slot]) return nullptr;
    CRefPtr<CRefDataBuffer> copy = Copy(packet, length);
    if (!copy) return nullptr;
    g->slots[slot] = std::move(copy);
    ++g->received;
    return Status(g);
  }

  CRefPtr<CRefDataBuffer> copy = Copy(packet, length);
  if (!copy) return nullptr;
  g = group_pool_.Get();
  if (g == nullptr) {
    LogPrint("[WARN] fec dec -- alloc group failed!\n");
    return nullptr;
  }
  g->base = h.base;
  g->time = h.time;
  g->end = static_cast<uint16_t>(h.base + h.k);
  g->m = h.m;
  g->k = h.k;
  g->block = h.block;
  g->slots[h.k + h.index] = std::move(copy);
  g->received = 1;
  g->media = 0;
  g->enc_bit = 255;
  g->done = false;
  // In order of base sequence number (16-bit serial order).
  GenericQueue::CNodeBase* after = nullptr;
  for (GenericQueue::CNodeBase* n = groups_.Front(); n != nullptr; n = n->next) {
    // The int16 distance keeps the order across the 16-bit wrap: a base of 4 sorts after 65530.
    if (static_cast<int16_t>(static_cast<FECGroup*>(n)->base - h.base) > 0) break;
    after = n;
  }
  groups_.InsertAfter(after, g);

  // Media packets that came before their group's first FEC packet.
  if (stored_ > 0) {
    for (int o = 0; o < span_; ++o) {
      const int slot = (start_slot_ + o) % kRingSlots;
      if (!ring_[slot] || !g->Holds(ring_seqs_[slot])) continue;
      CRefPtr<CRefDataBuffer> media = std::move(ring_[slot]);
      --stored_;
      if (g->k == 0 || !AddMedia(g, std::move(media), ring_seqs_[slot])) continue;
    }
    if (stored_ == 0) {
      ClearRing();
    } else {
      // Leading empty slots are skipped so that start_slot_ names a stored packet; the loop ends
      // because stored_ > 0 leaves at least one.
      while (!ring_[start_slot_]) {
        start_slot_ = (start_slot_ + 1) % kRingSlots;
        ++start_seq_;
        --span_;
      }
    }
  }
  if (g->k == 0) return nullptr;  // cleared by a packet that did not fit
  return Status(g);
}

void FECDecoder::KeepInRing(CRefPtr<CRefDataBuffer> packet, uint16_t seq) {
  // An empty ring restarts at this packet, in slot 0.
  if (stored_ == 0) {
    ClearRing();
    start_seq_ = seq;
    span_ = 1;
    ring_[0] = std::move(packet);
    ring_seqs_[0] = seq;
    stored_ = 1;
    too_old_ = 0;
    return;
  }
  int o = static_cast<int16_t>(seq - start_seq_);
  // Too old to fit: for example, span 10 and o -250 would need 260 slots. Up to five such packets
  // in a row are ignored, and the sixth restarts the ring with itself.
  if (o < 0 && span_ - o > kRingSlots) {
    if (++too_old_ <= 5) return;
    ClearRing();
    KeepInRing(std::move(packet), seq);
    return;
  }
  too_old_ = 0;
  // Too new: the window slides forward by drop, freeing its oldest slots. For example, start 1000
  // and seq 1300 give o 300, drop 45, start 1045 and o 255. A drop above 255 restarts the ring.
  if (o > kRingSlots - 1) {
    const int drop = o - (kRingSlots - 1);
    if (drop > kRingSlots - 1) {
      ClearRing();
      KeepInRing(std::move(packet), seq);
      return;
    }
    for (int i = 0; i < drop; ++i) {
      CRefPtr<CRefDataBuffer>& s = ring_[(start_slot_ + i) % kRingSlots];
      if (s) --stored_;
      s.Reset();
    }
    start_slot_ = (start_slot_ + drop) % kRingSlots;
    start_seq_ = static_cast<uint16_t>(start_seq_ + drop);
    span_ = std::max(span_ - drop, 0);
    o -= drop;
  }
  // Slightly old: the window grows backwards, so this packet becomes its start.
  if (o < 0) {
    start_slot_ = (start_slot_ + o + kRingSlots) % kRingSlots;
    start_seq_ = seq;
    span_ -= o;
    o = 0;
  }
  const int slot = (start_slot_ + o) % kRingSlots;
  if (ring_[slot]) return;
  ring_[slot] = std::move(packet);
  ring_seqs_[slot] = seq;
  ++stored_;
  span_ = std::max(span_, o + 1);
}

FECGroup* FECDecoder::OnMediaPacket(const uint8_t* packet, int length, uint16_t seq,
                                    uint32_t time_ms) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (length < 1) return nullptr;
  if (!groups_.Empty()) {
    const auto* oldest = static_cast<FECGroup*>(groups_.Front());
    // Only the oldest group is checked, at most one recycled per packet; the signed difference
    // handles clock wrap.
    if (static_cast<int32_t>(time_ms - oldest->time) > static_cast<int32_t>(kGroupMaxAgeMs)) {
      RecycleOldest();
    }
  }
  FECGroup* g = FindGroup(seq);
  if (g != nullptr) {
    if (g->done) return nullptr;
    const int idx = static_cast<uint16_t>(seq - g->base);
    // Duplicate media are refused before any copy is made.
    if (idx < g->k && g->slots[idx]) return nullptr;
    CRefPtr<CRefDataBuffer> copy = Copy(packet, length);
    if (!copy || !AddMedia(g, std::move(copy), seq)) return nullptr;
    return Status(g);
  }
  CRefPtr<CRefDataBuffer> copy = Copy(packet, length);
  // Media with no group yet wait in the ring for their group's first recovery packet.
  if (copy) KeepInRing(std::move(copy), seq);
  return nullptr;
}

bool FECDecoder::Restore(FECGroup* g, CRefDataBuffer* b, int slot) {
  // After decoding, the block behind this recovery header holds a rebuilt media block: the whole
  // payload from its start, then filler, carried bytes and trailer.
  uint8_t* block = b->data[0] + c_.header;
  const uint8_t* trailer = block + g->block - kTrailer;
  const uint16_t check = wire::GetU16(trailer);
  const uint16_t seq = wire::GetU16(trailer + 2);
  const int b_minus_p = wire::GetU16(trailer + 4);
  const int p = g->block - b_minus_p;
  // Refuses a trailer whose p is negative or too long for the payload region.
  if (b_minus_p > g->block || p > g->block - c_.carried - kTrailer) return false;
  uint8_t* region = block - c_.carried;
  // The carried bytes move to just before the payload, so that the carried bytes and payload lie
  // back to back as the checksum span.
  std::memmove(region, block + g->block - kTrailer - c_.carried, static_cast<size_t>(c_.carried));
  const int region_length = c_.carried + p;
  const uint16_t sum = PacketChecksum16(region, region_length);
  if (sum != check) {
    LogPrint("fec -- invalid hash val! [%u,%u,%d]\n", sum, check, seq);
    return false;
  }
  PacketHeader h;
  h.kind = c_.packet_class;
  h.flag3 = true;
  h.flag0 = g->enc_bit == 1;
  h.seq = seq;
  h.timestamp = g->time;
  // The packet header is rebuilt just before the carried bytes, with the recovered sequence
  // number, the group's time and its encryption bit; data[0] and offset[0] move forward by the
  // same amount.
  uint8_t* start = region - kPacketHeaderSize;
  EncodePacketHeader(start, kPacketHeaderSize, h);
  const int moved = static_cast<int>(start - b->data[0]);
  b->data[0] = start;
  b->offset[0] += moved;
  b->length[0] = region_length + kPacketHeaderSize;
  (void)slot;
  return true;
}

void FECDecoder::DecodeGroup(FECGroup* g) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (g == nullptr || g->done || g->k == 0) return;
  const int k = g->k, m = g->m, block = g->block, chunk = block - c_.tail;
  auto give_up = [g] {
    for (CRefPtr<CRefDataBuffer>& s : g->slots) s.Reset();
    g->done = true;
  };
  if (c_.tail >= block) {  // empty payloads: nothing to recover
    LogPrint("[WARN] fec dec [%d] -- invalid payloadChunkSize:[%d,%d,%d-%d]\n", c_.packet_class, -1,
             0, block, c_.tail);
    give_up();
    return;
  }
  FecBlock chunks[kFecMaxGroup];
  FecBlock tails[kFecMaxGroup];
  int used_fec[kFecMaxGroup];
  int listed = 0, fec_count = 0;
  tails_.resize(static_cast<size_t>(k * c_.tail));
  for (int i = 0; i < k; ++i) {
    CRefDataBuffer* b = g->slots[i].Get();
    if (b == nullptr) continue;
    const int p = b->length[0] - c_.offset;
    // Each present media packet is laid out as the encoder did: payload length checked, chunk
    // padded in place, tail rebuilt from its own sequence number.
    if (p > block - c_.carried - kTrailer || p < 0) {
      LogPrint("[WARN] fec dec [%d] -- invalid payloadChunkSize:[%d,%d,%d-%d]\n", c_.packet_class,
               i, p, block, c_.tail);
      give_up();
      return;
    }
    if (!PadChunk(c_, b, block)) {
      LogPrint("[WARN] fec dec [%d] -- padding failed!:[%d]\n", c_.packet_class, i);
      give_up();
      return;
    }
    uint8_t* tail = &tails_[static_cast<size_t>(i * c_.tail)];
    BuildTail(c_, b->data[0], b->length[0], g->seqs[i], block, tail);
    chunks[listed] = {b->data[0] + c_.offset, static_cast<uint8_t>(i)};
    tails[listed] = {tail, static_cast<uint8_t>(i)};
    ++listed;
  }
  // Recovery packets fill the list up to k entries, each tagged with its slot; used_fec lists the
  // recovery buffers that Restore later reads as media.
  for (int j = 0; j < m && listed < k; ++j) {
    CRefDataBuffer* b = g->slots[k + j].Get();
    if (b == nullptr) continue;
    chunks[listed] = {b->data[0] + c_.header, static_cast<uint8_t>(k + j)};
    tails[listed] = {b->data[0] + c_.header + chunk, static_cast<uint8_t>(k + j)};
    used_fec[fec_count++] = k + j;
    ++listed;
  }
  // Fewer than k entries cannot decode, and with no recovery packet listed no media was missing.
  if (listed < k || fec_count == 0) {
    give_up();
    return;
  }
  // The chunk and tail of an FEC packet lie back to back behind its header,
  // so both decode into one block.
  if (FecCodeDecode(k, m, chunks, chunk) != 0 || FecCodeDecode(k, m, tails, c_.tail) != 0) {
    give_up();
    return;
  }
  // recovered_fn_ gets each buffer whose trailer and checksum pass, with the 16-bit field at byte
  // 2 of its rebuilt header.
  for (int f = 0; f < fec_count; ++f) {
    CRefDataBuffer* b = g->slots[used_fec[f]].Get();
    if (Restore(g, b, used_fec[f])) {
      ++recovered_;
      recovered_fn_(context_, b, wire::GetU16(b->data[0] + 2));
    }
  }
  // Decoded or not, the group is spent: buffers are released and done is set, so later packets of
  // it are ignored.
  give_up();
}

}  // namespace AVE
