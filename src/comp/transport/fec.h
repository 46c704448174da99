// Packet-level forward error correction of the avertp transport.
//
// A sender's FECEncoder groups the media packets the sink has just sent (k
// consecutive ones), computes m FEC packets per group with the group code
// (fec_code.h) and hands them back to the sink to send. A receiver's
// FECDecoder keeps the FEC packets and the media packets that arrived; once
// a group holds k packets with at least one FEC packet among them it
// recovers the missing media packets and hands them, with a new transport
// header, to the source. Groups protect the packets as sent, so a recovered
// packet is enciphered exactly when the lost one was.
//
// Block of a media packet of length L (payload p = L - A bytes, the A - 12
// bytes after the common header carried apart): payload, 0xFF filler, the
// carried bytes, the 16-bit packet sum of bytes 12 .. L-1, the sequence
// number and B - p (all big-endian), B = round-up-to-8 of the group's largest
// p + d + 6. Chunks (the first B - T bytes) and tails (the last T) are coded
// apart.
//
// FEC packet: common header (class << 4, version 0x21, the rest 0 before the
// send path stamps it), 0x40, base sequence (u16), k, m, index, for video
// five zero bytes, then the chunk output and the tail output: H + B bytes.
//
// Threads: an encoder or decoder is used on its sink's or source's thread
// only (checked with VEXO_DCHECK_RUN_ON in debug builds) and takes no lock;
// the code tables they share are counted under one process-wide lock.
#ifndef VEXO_COMP_TRANSPORT_FEC_H_
#define VEXO_COMP_TRANSPORT_FEC_H_

#include <cstdint>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_obj.h"
#include "comp/transport/frame_rate_counter.h"
#include "platform/thread_check.h"

namespace AVE {

enum FecKind : int { kFecAudio = 0, kFecVideo = 1 };

// The constants that tell the two kinds apart.
struct FecKindConstants {
  uint8_t packet_class;  // of FEC packets and rebuilt packets
  int header;            // H: FEC header bytes, the common header included
  int offset;            // A: where the protected payload starts in a media packet
  int carried;           // d = A - 12
  int tail;              // T
};
const FecKindConstants& FecConstants(FecKind kind);

constexpr int kFecMinHeader = 18;
constexpr int kFecMaxGroup = 64;
constexpr int kFecPacketCapacity = 2000;
constexpr uint8_t kFecTypeByte = 0x40;

struct FecHeader {
  uint16_t base = 0;
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t index = 0;
  uint32_t time = 0;  // bytes 8-11
  int block = 0;      // B: the packet's length - H
};

// Reads an FEC packet's header. kFecHeaderShort under 18 bytes (or under H);
// kFecHeaderOutOfRange when k is 0 or above 64, m is 0 or above k, the index
// is not below m, k + index reaches 256, or the block size is not a multiple
// of 8 at least T and d + 6. 0 when the header can be used.
enum FecHeaderResult : int { kFecHeaderOk = 0, kFecHeaderShort = -1, kFecHeaderOutOfRange = -2 };
int ParseFecHeader(FecKind kind, const uint8_t* packet, int length, FecHeader* out);

// B for a group whose largest payload is `max_payload` bytes.
int FecBlockSize(FecKind kind, int max_payload);
// m = ceil(k * r / (1 - r) * q), at most k (0 for r = 0).
int FecRecoveryCount(int k, float r, float q);

class FECEncoder {
 public:
  // Gets every FEC packet; the buffer is the callee's to keep (one
  // reference).
  using SendFn = void (*)(void* context, CRefPtr<CRefDataBuffer> packet);

  FECEncoder(FecKind kind, SendFn send, void* context);
  ~FECEncoder();
  FECEncoder(const FECEncoder&) = delete;
  FECEncoder& operator=(const FECEncoder&) = delete;

  // r above 0.8 becomes 0.8, below 1e-6 0 (FEC off); rtt above 2000 ms 2000.
  void SetParams(float loss, int rtt_ms, float redundancy);
  // A media packet the sink has just sent (whole, from its common header),
  // with its sequence number and the time in ms. The encoder keeps a
  // reference; padding goes into the buffer's spare capacity, its length
  // stays.
  void Push(CRefDataBuffer* packet, uint16_t seq, uint32_t time_ms);
  // Sends the FEC packets of the pending group once it is complete.
  void Emit();
  // The group-size update that Emit makes.
  void SetMinMsgs(int target);
  // Drops the pending packets; logs "[Info] FEC Enc Reset. \n".
  void Reset();

  int group_size() const { return group_size_; }
  int pending() const { return count_; }
  float loss() const { return r_; }

 private:
  void DropAll();
  void EncodeGroup();

  vexo::platform::ThreadChecker thread_;
  const FecKindConstants& c_;
  SendFn send_;
  void* context_;
  int group_size_ = 5;
  int last_target_ = 5;
  int stable_ = 0;
  float r_ = 0;
  float q_ = 1;
  int rtt_ = 0;
  CRefPtr<CRefDataBuffer> ring_[kFecMaxGroup];
  uint16_t seqs_[kFecMaxGroup] = {};
  int head_ = 0;
  int count_ = 0;
  uint16_t last_seq_ = 0;
  int enc_bit_ = -1;
  CFrameRateCounter rate_;
  std::vector<uint8_t> tails_;
  std::vector<uint8_t> outputs_;
  CRefDataBufferPool pool_;
};

struct FECGroup : GenericQueue::CNodeBase {
  uint16_t base = 0;
  uint32_t time = 0;
  uint16_t end = 0;
  int m = 0;
  int k = 0;
  int block = 0;
  CRefPtr<CRefDataBuffer> slots[256];
  uint16_t seqs[256] = {};
  int received = 0;
  int media = 0;
  int enc_bit = 255;
  bool done = false;

  // Releases the packets; the fields go back to their initial values.
  void Clear();
  // True when `seq` lies in [base, base + k).
  bool Holds(uint16_t seq) const { return static_cast<uint16_t>(seq - base) < k; }
};

class FECDecoder {
 public:
  // Gets every recovered packet (its buffer starts at the new common header)
  // and its sequence number.
  using RecoveredFn = void (*)(void* context, CRefDataBuffer* packet, uint16_t seq);

  FECDecoder(FecKind kind, RecoveredFn recovered, void* context);
  ~FECDecoder();
  FECDecoder(const FECDecoder&) = delete;
  FECDecoder& operator=(const FECDecoder&) = delete;

  // Each files a copy of the packet and gives the group that has just
  // become decodable, or null; the caller passes it to DecodeGroup.
  FECGroup* OnFecPacket(const uint8_t* packet, int length);
  FECGroup* OnMediaPacket(const uint8_t* packet, int length, uint16_t seq, uint32_t time_ms);
  // Recovers and delivers the group's missing media packets, then marks the
  // group done and releases its packets.
  void DecodeGroup(FECGroup* group);
  // Empties the ring and every group; logs "[Info] FECDecoder RESET!!!!!\n".
  void Reset();

  int active_groups() const { return groups_.Count(); }
  int ring_count() const { return stored_; }
  // FEC packets dropped for a header outside the decoder's limits.
  int refused_headers() const { return refused_headers_; }
  // Packets recovered and delivered since construction.
  int recovered() const { return recovered_; }

 private:
  CRefPtr<CRefDataBuffer> Copy(const uint8_t* packet, int length);
  FECGroup* FindGroup(uint16_t seq);
  void RecycleOldest();
  void ClearRing();
  // Files a media packet into `group`; false when it was dropped.
  bool AddMedia(FECGroup* group, CRefPtr<CRefDataBuffer> packet, uint16_t seq);
  // The group after a packet was filed: decodable, done, or waiting.
  FECGroup* Status(FECGroup* group);
  void KeepInRing(CRefPtr<CRefDataBuffer> packet, uint16_t seq);
  bool Restore(FECGroup* group, CRefDataBuffer* packet, int slot);

  vexo::platform::ThreadChecker thread_;
  const FecKindConstants& c_;
  RecoveredFn recovered_fn_;
  void* context_;
  CRefPtr<CRefDataBuffer> ring_[256];
  uint16_t ring_seqs_[256] = {};
  int start_slot_ = 0;
  uint16_t start_seq_ = 0;
  int span_ = 0;
  int stored_ = 0;
  int too_old_ = 0;
  GenericQueue::CNodeList groups_;
  CObjPool<FECGroup> group_pool_;
  CRefDataBufferPool buffers_;
  std::vector<uint8_t> tails_;
  int refused_headers_ = 0;
  int recovered_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_FEC_H_
