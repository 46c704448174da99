// AVE::CPacketCrypto: AES-CBC encryption of the payload of avertp audio
// (class 2) and video (class 3) media packets. A sink enciphers every media
// packet before it is stored for retransmission, sent and FEC-protected; a
// source deciphers every received packet whose byte 0 carries bit 0x01.
//
// This is obfuscation-grade, not authenticated encryption: the vector comes
// from the packet's 16-bit sequence number (so it repeats every 65536
// packets), nothing authenticates header or ciphertext, and the digest of
// the clear payload travels in clear. Servers and players speak this format,
// so it stays as it is; the digest only lets a receiver tell the right key
// from a wrong one.
//
// Enciphered packet (clear length L, clear header h, payload q = L - h >= 1,
// pad = (16 - q % 16) % 16):
//   0 .. h-1        the clear header, bit 0x01 of byte 0 set
//   h ..            q + pad bytes: AES-CBC (no padding) of the payload
//                   zero-filled to a multiple of 16
//   last 6 bytes    XXH32 (seed 0) of the clear payload (u32 big-endian),
//                   pad in the low 4 bits of one byte, one zero byte
// Total L + pad + 6. h = 22; for a video packet whose codec code (bits 2-5
// of byte 12) is 1, h = 25 + 2 * ((byte 22 >> 4) & 3), which keeps its layer
// descriptor clear. The vector is 16 bytes: the sequence number (audio bytes
// 17-18, video bytes 14-15) big-endian, then 14 zero bytes.
//
// Keys are 16, 24 or 32 bytes (AES-128/192/256). The object keeps up to 3,
// oldest first; a sender always enciphers with the newest, a receiver starts
// with its current key and tries the older ones (wrapping to the newest) when
// the digest does not match, and keeps the key that worked. Each direction
// (audio, video) has its own context: cipher contexts whose key schedules are
// computed only when its current key changes, a vector, a count of packets
// in a row that failed, and one output buffer reused for every packet.
//
// SetKey logs the key's length and a fingerprint (the first 4 bytes of its
// SHA-256), never key bytes.
//
// Threads: SetKey, IsEnabled and the getters may be called from any thread;
// the key list, the enabled flag, the choice of key and the schedule loading
// are guarded by the object's lock. Each direction context is used by one
// thread at a time (the packet path of its sink or source; checked with
// VEXO_DCHECK_RUN_ON): Encrypt and Decrypt of one class must come from that
// thread, and a returned output buffer stays valid until the next call for
// the same class.
#ifndef VEXO_COMP_TRANSPORT_PACKET_CRYPTO_H_
#define VEXO_COMP_TRANSPORT_PACKET_CRYPTO_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "comp/core/data_buffer.h"
#include "comp/core/obj_pool.h"
#include "platform/thread_check.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace AVE {

class CPacketCrypto {
 public:
  static constexpr int kMaxKeys = 3;
  static constexpr int kTrailerSize = 6;
  // Packets in a row that may fail before Decrypt reports giving up.
  static constexpr int kFailuresBeforeGiveUp = 9;

  enum Direction : int { kAudio = 0, kVideo = 1 };

  CPacketCrypto();
  // Frees the cipher contexts, the key records and the output buffers.
  ~CPacketCrypto();
  CPacketCrypto(const CPacketCrypto&) = delete;
  CPacketCrypto& operator=(const CPacketCrypto&) = delete;

  // Both directions' failure counts go to 0 first, whatever follows. An
  // empty key (length 0) switches encryption off and drops every key: 0. A
  // length other than 16, 24 or 32: -1, nothing else changes. The newest key
  // again: 0, nothing changes. Otherwise the key becomes the newest (an equal
  // older key moves up; with 3 held the oldest goes), both directions take it
  // as current and encryption is on: 0. -1 also when no key record can be
  // had (the object pool logs it; nothing changes).
  int SetKey(const uint8_t* key, int length);

  // Whether a key is set; a sink enciphers only then.
  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }

  // The enciphered packet in the direction's output buffer (with the
  // packet's properties), or `packet` itself: a class other than 2 or 3, no
  // payload after the clear header, or a key whose schedules cannot be
  // computed (the packet then goes clear).
  CDataBufferImpl* Encrypt(CDataBufferImpl* packet);

  // The deciphered packet in the direction's output buffer (bit 0x01
  // cleared, trailer and filler removed), or `packet` itself. A class other
  // than 2 or 3 passes untouched and is not counted. A packet of exactly the
  // clear header's length comes back as a copy with bit 0x01 cleared. Every
  // other packet that cannot be deciphered comes back unchanged and counts
  // as a failure: shorter than the clear header, too short for the trailer,
  // a ciphertext length that is not a positive multiple of 16, or no held
  // key whose result matches the digest. `*too_many_failures` (when given)
  // tells whether more than 9 packets of this direction failed in a row.
  CDataBufferImpl* Decrypt(CDataBufferImpl* packet, bool* too_many_failures);

  // For tests and statistics.
  int KeyCount() const;
  // The direction's current key, 0 = oldest; -1 with none.
  int CurrentKey(Direction direction) const;
  int FailureCount(Direction direction) const;

  // The direction and the clear header length of a packet; false for
  // another class or when the header is not all there.
  static bool Layout(const uint8_t* packet, int length, Direction* direction, int* header);

 private:
  struct KeyRecord : GenericQueue::CNodeBase {
    uint8_t bytes[32] = {};
    int length = 0;
    int load_failures = 0;
  };

  struct Context {
    vexo::platform::ThreadChecker thread;
    int key_index = -1;  // guarded by lock_
    std::atomic<bool> needs_load{false};
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    int tries = 0;
    std::atomic<int> failures{0};
    uint8_t iv[16] = {};
    CDataFrame out;
  };

  // Computes the schedules of the context's current key when it changed:
  // true when the context holds a usable key.
  bool Load(Context* c);
  // Moves the context to the next older key (wrapping to the newest); false
  // when there is no other key.
  bool NextKey(Context* c);
  CDataBufferImpl* Fail(Context* c, Direction d, CDataBufferImpl* packet, int header,
                        uint32_t digest, int pad, bool* too_many_failures);

  mutable std::mutex lock_;
  std::atomic<bool> enabled_{false};
  KeyRecord* keys_[kMaxKeys] = {};  // oldest first, guarded by lock_
  std::atomic<int> key_count_{0};   // written under lock_
  CObjPool<KeyRecord> records_;     // guarded by lock_
  Context contexts_[2];
};

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_PACKET_CRYPTO_H_
