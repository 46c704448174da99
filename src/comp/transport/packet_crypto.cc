/*
 * Enciphers and deciphers the payload of avertp audio and video packets with AES-CBC, using a
 * short key list shared by two per-direction contexts. SetKey edits the list under the lock and
 * flags each context; Load then computes that context's cipher schedules lazily on the packet
 * thread, so the packet path takes the lock only after a key change. Decrypt walks the keys
 * through NextKey until the XXH32 digest of the clear payload matches, and keeps the key that
 * matched as the context's current one. Fail logs and counts every rejected packet.
 */
#include "comp/transport/packet_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>

#include "base/file/crypto_util.h"
#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"

namespace AVE {
namespace {

// Clear header length for audio and most video packets; the sequence numbers used for the vector
// (bytes 14-15 and 17-18) and byte 12 lie inside it.
constexpr int kBaseHeader = 22;
// What an output buffer holds before it first has to grow: a full packet
// buffer and more.
constexpr int kOutputReserve = 2048;

// Only the first four digest bytes are kept, so the log can tell keys apart without showing them;
// a failed digest gives 0.
uint32_t Fingerprint(const uint8_t* key, int length) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(key, static_cast<size_t>(length), digest, &n, EVP_sha256(), nullptr) != 1 ||
      n < 4) {
    return 0;
  }
  return wire::GetU32(digest);
}

// The vector is rebuilt from the sequence number before every packet, so CBC chaining never
// carries over from one packet to the next.
void SetVector(uint8_t iv[16], uint16_t seq) {
  std::memset(iv, 0, 16);
  wire::PutU16(iv, seq);
}

const char* DirectionName(CPacketCrypto::Direction d) {
  return d == CPacketCrypto::kAudio ? "audio" : "video";
}

}  // namespace

CPacketCrypto::CPacketCrypto() {
  // Key records come from this pool, prepared for kMaxKeys entries, and go back to it after their
  // bytes are wiped.
  records_.Reserve(kMaxKeys, 0, 0);
  for (Context& c : contexts_) {
    c.enc = EVP_CIPHER_CTX_new();
    c.dec = EVP_CIPHER_CTX_new();
    // A typical packet then fits without the buffer growing on the packet path.
    c.out.Reserve(kOutputReserve);
  }
}

CPacketCrypto::~CPacketCrypto() {
  for (Context& c : contexts_) {
    EVP_CIPHER_CTX_free(c.enc);
    EVP_CIPHER_CTX_free(c.dec);
  }
  for (int i = 0; i < key_count_; ++i) {
    OPENSSL_cleanse(keys_[i]->bytes, sizeof(keys_[i]->bytes));
    records_.Put(keys_[i]);
  }
}

bool CPacketCrypto::Layout(const uint8_t* p, int length, Direction* direction, int* header) {
  if (length < 1) return false;
  // The class is the high nibble of byte 0.
  const int klass = p[0] >> 4;
  if (klass == 2) {
    *direction = kAudio;
    *header = kBaseHeader;
    return true;
  }
  if (klass != 3) return false;
  *direction = kVideo;
  *header = kBaseHeader;
  // Example: byte 12 = 0x04 gives codec 1; byte 22 = 0x20 gives (2 & 3) = 2, so the header is 29.
  // When the packet is 12 bytes or shorter the check is skipped and the header stays 22, so
  // callers must compare the length with it.
  if (length > 12 && ((p[12] >> 2) & 0x0F) == 1) {
    // The layer descriptor's first byte tells its length.
    if (length <= kBaseHeader) return false;
    *header = 25 + 2 * ((p[kBaseHeader] >> 4) & 3);
  }
  return true;
}

int CPacketCrypto::SetKey(const uint8_t* key, int length) {
  std::lock_guard<std::mutex> guard(lock_);
  // The counts are reset before any argument check, so even a rejected call clears them.
  for (Context& c : contexts_) c.failures.store(0, std::memory_order_relaxed);
  if (length < 0 || (length > 0 && key == nullptr)) return -1;
  LogPrintLevel(kLogInfo, "[Info] packet crypto -- %p set key bits: %d, %#X\n",
                static_cast<void*>(this), length * 8, length > 0 ? Fingerprint(key, length) : 0u);
  if (length == 0) {
    enabled_.store(false, std::memory_order_release);
    for (int i = 0; i < key_count_; ++i) {
      OPENSSL_cleanse(keys_[i]->bytes, sizeof(keys_[i]->bytes));
      records_.Put(keys_[i]);
      keys_[i] = nullptr;
    }
    key_count_ = 0;
    for (Context& c : contexts_) {
      c.key_index = -1;
      c.needs_load.store(false, std::memory_order_release);
    }
    return 0;
  }
  if (AesCbcCipherForKeyLength(length) == nullptr) return -1;
  auto same = [&](const KeyRecord* r) {
    return r->length == length && std::memcmp(r->bytes, key, static_cast<size_t>(length)) == 0;
  };
  // Setting the newest key again returns before touching the contexts, so a receiver that moved to
  // an older key stays on it.
  if (key_count_ > 0 && same(keys_[key_count_ - 1])) return 0;
  // Removing shifts the younger keys down, which keeps the list oldest first.
  auto drop = [&](int i) {
    OPENSSL_cleanse(keys_[i]->bytes, sizeof(keys_[i]->bytes));
    records_.Put(keys_[i]);
    for (int j = i; j + 1 < key_count_; ++j) keys_[j] = keys_[j + 1];
    keys_[--key_count_] = nullptr;
  };
  for (int i = 0; i < key_count_; ++i) {
    if (same(keys_[i])) {
      drop(i);
      break;
    }
  }
  // Example: with A, B, C held, setting D leaves B, C, D.
  if (key_count_ == kMaxKeys) drop(0);
  KeyRecord* record = records_.Get();
  if (record == nullptr) return -1;
  std::memcpy(record->bytes, key, static_cast<size_t>(length));
  record->length = length;
  record->load_failures = 0;
  keys_[key_count_++] = record;
  // Every context is pointed at the newest key and flagged, so its next Encrypt or Decrypt reloads
  // the schedules.
  for (Context& c : contexts_) {
    c.key_index = key_count_ - 1;
    c.needs_load.store(true, std::memory_order_release);
  }
  enabled_.store(true, std::memory_order_release);
  return 0;
}

bool CPacketCrypto::Load(Context* c) {
  // The unlocked check lets the packet path skip the lock; when nothing is pending the enabled
  // flag decides, so a disabled object sends packets clear.
  if (!c->needs_load.load(std::memory_order_acquire)) return IsEnabled();
  std::lock_guard<std::mutex> guard(lock_);
  // Checked again under the lock because SetKey may have run in between.
  if (!c->needs_load.load(std::memory_order_relaxed)) return IsEnabled();
  if (c->key_index < 0 || c->key_index >= key_count_) return false;
  KeyRecord* key = keys_[c->key_index];
  const EVP_CIPHER* cipher = AesCbcCipherForKeyLength(key->length);
  const bool ok = cipher != nullptr &&
                  EVP_EncryptInit_ex(c->enc, cipher, nullptr, key->bytes, c->iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c->enc, 0) == 1 &&
                  EVP_DecryptInit_ex(c->dec, cipher, nullptr, key->bytes, c->iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(c->dec, 0) == 1;
  if (!ok) {
    // Logged only on the first failure per key record; needs_load stays set, so every later packet
    // retries the load.
    if (key->load_failures++ == 0) {
      LogPrintLevel(kLogError, "[ERROR] packet crypto -- %p load key%d error\n",
                    static_cast<void*>(this), c->key_index + 1);
    }
    return false;
  }
  c->needs_load.store(false, std::memory_order_relaxed);
  return true;
}

bool CPacketCrypto::NextKey(Context* c) {
  std::lock_guard<std::mutex> guard(lock_);
  if (key_count_ < 2) return false;
  // Example with three keys: index 2 goes to 1, index 0 wraps to 2.
  c->key_index =
      c->key_index <= 0 || c->key_index >= key_count_ ? key_count_ - 1 : c->key_index - 1;
  c->needs_load.store(true, std::memory_order_release);
  return true;
}

CDataBufferImpl* CPacketCrypto::Encrypt(CDataBufferImpl* packet) {
  if (packet == nullptr || packet->data[0] == nullptr) return packet;
  const uint8_t* in = packet->data[0];
  const int length = packet->length[0];
  Direction d;
  int h;
  if (!Layout(in, length, &d, &h)) return packet;
  const int q = length - h;
  if (q < 1) return packet;
  Context* c = &contexts_[d];
  VEXO_DCHECK_RUN_ON(&c->thread);
  const uint16_t seq = wire::GetU16(in + (d == kAudio ? 17 : 14));
  // Example: q = 37 leaves 5 over, so pad = 11 and total = length + 17.
  const int pad = (16 - q % 16) % 16;
  const int total = length + pad + kTrailerSize;
  // The output buffer is reserved before the schedules load; either failing sends the packet
  // clear.
  if (c->out.Reserve(total) != 0) return packet;
  if (!Load(c)) return packet;
  uint8_t* out = c->out.data[0];
  std::memcpy(out, in, static_cast<size_t>(length));
  std::memset(out + length, 0, static_cast<size_t>(pad));
  // The digest covers the clear payload only, without the zero filler.
  const uint32_t digest = XXH32(in + h, static_cast<size_t>(q), 0);
  SetVector(c->iv, seq);
  int written = 0;
  // A null cipher and key keep the loaded schedule and only reset the vector; the payload is
  // enciphered in place in the output buffer.
  if (EVP_EncryptInit_ex(c->enc, nullptr, nullptr, nullptr, c->iv) != 1 ||
      EVP_EncryptUpdate(c->enc, out + h, &written, out + h, q + pad) != 1 || written != q + pad) {
    return packet;
  }
  uint8_t* trailer = out + h + q + pad;
  wire::PutU32(trailer, digest);
  trailer[4] = static_cast<uint8_t>(pad);
  trailer[5] = 0;
  // Bit 0x01 tells a receiver the packet is enciphered.
  out[0] |= 0x01;
  packet->CopyProperties(&c->out);
  c->out.length[0] = total;
  return &c->out;
}

CDataBufferImpl* CPacketCrypto::Fail(Context* c, Direction d, CDataBufferImpl* packet, int header,
                                     uint32_t digest, int pad, bool* too_many_failures) {
  // Counts packets failing in a row; with kFailuresBeforeGiveUp 9 the flag turns true on the
  // tenth.
  const int failures = c->failures.fetch_add(1, std::memory_order_relaxed) + 1;
  const int length = packet->length[0];
  const int n = length - pad - kTrailerSize;
  LogPrintLevel(kLogWarning,
                "[Warning] packet crypto -- %p info decrypt %s packet size: %d, hdr size: %d, "
                "payload size: %d, crypto packet size: %d, %d, packet hash: %u(%#X), try cnt: %d, "
                "fail packet cnt: %d\n",
                static_cast<void*>(this), DirectionName(d), length, header, n - header,
                length - kTrailerSize - header, pad, digest, digest, c->tries, failures);
  if (too_many_failures != nullptr) *too_many_failures = failures > kFailuresBeforeGiveUp;
  return packet;
}

CDataBufferImpl* CPacketCrypto::Decrypt(CDataBufferImpl* packet, bool* too_many_failures) {
  if (too_many_failures != nullptr) *too_many_failures = false;
  if (packet == nullptr || packet->data[0] == nullptr || packet->length[0] < 1) return packet;
  const uint8_t* in = packet->data[0];
  const int length = packet->length[0];
  const int klass = in[0] >> 4;
  // Packets of other classes return here, before any count is touched.
  if (klass != 2 && klass != 3) return packet;
  Direction d = klass == 2 ? kAudio : kVideo;
  Context* c = &contexts_[d];
  VEXO_DCHECK_RUN_ON(&c->thread);
  // The try count is per packet and shows in the failure log.
  c->tries = 0;
  int h = kBaseHeader;
  if (!Layout(in, length, &d, &h) || length < h) {
    return Fail(c, d, packet, h, 0, 0, too_many_failures);
  }
  // A header-only packet has no ciphertext; it is copied with the marker bit cleared.
  if (length == h) {
    if (c->out.Assign(in, length) != 0) return packet;
    c->out.data[0][0] &= static_cast<uint8_t>(~0x01);
    packet->CopyProperties(&c->out);
    c->out.length[0] = length;
    return &c->out;
  }
  // At least one ciphertext byte must lie between header and trailer.
  if (length <= h + kTrailerSize) return Fail(c, d, packet, h, 0, 0, too_many_failures);
  const uint8_t* trailer = in + length - kTrailerSize;
  const uint32_t digest = wire::GetU32(trailer);
  const int pad = trailer[4] & 0x0F;
  const int n = length - pad - kTrailerSize;
  const int cipher_length = length - kTrailerSize - h;
  // Example: length 60 with h 22 gives cipher_length 32; pad 11 gives n 43, a 21-byte payload. A
  // pad that eats the whole payload makes n <= h.
  if (n <= h || cipher_length % 16 != 0) {
    return Fail(c, d, packet, h, digest, pad, too_many_failures);
  }
  if (c->out.Reserve(length) != 0) return packet;
  uint8_t* out = c->out.data[0];
  // Only the header is copied; the ciphertext is deciphered from the input straight into the
  // output.
  std::memcpy(out, in, static_cast<size_t>(h));
  const uint16_t seq = wire::GetU16(in + (d == kAudio ? 17 : 14));

  // A key change during the loop may add a move or save one; NextKey
  // keeps the index inside the list.
  int moves = key_count_.load(std::memory_order_relaxed) - 1;
  for (;;) {
    ++c->tries;
    int written = 0;
    if (Load(c)) {
      SetVector(c->iv, seq);
      // A key counts as right only when the digest of the first n - h deciphered bytes matches the
      // trailer.
      if (EVP_DecryptInit_ex(c->dec, nullptr, nullptr, nullptr, c->iv) == 1 &&
          EVP_DecryptUpdate(c->dec, out + h, &written, in + h, cipher_length) == 1 &&
          written == cipher_length && XXH32(out + h, static_cast<size_t>(n - h), 0) == digest) {
        break;
      }
    }
    int index;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Read under the lock because SetKey may move the index.
      index = c->key_index;
    }
    LogPrintLevel(kLogWarning, "[Warning] packet crypto -- %p info decrypt %s key%d decrypt fail\n",
                  static_cast<void*>(this), DirectionName(d), index + 1);
    // Example: three keys with current 2 try 2, 1 and 0, then fail, leaving the context on the
    // last key tried.
    if (moves-- <= 0 || !NextKey(c)) return Fail(c, d, packet, h, digest, pad, too_many_failures);
  }
  // One success clears the run of failures.
  c->failures.store(0, std::memory_order_relaxed);
  out[0] &= static_cast<uint8_t>(~0x01);
  packet->CopyProperties(&c->out);
  c->out.length[0] = n;
  return &c->out;
}

int CPacketCrypto::KeyCount() const { return key_count_.load(std::memory_order_relaxed); }

int CPacketCrypto::CurrentKey(Direction direction) const {
  // key_index is written by SetKey under the lock, so it is read under it too.
  std::lock_guard<std::mutex> guard(lock_);
  return contexts_[direction].key_index;
}

int CPacketCrypto::FailureCount(Direction direction) const {
  return contexts_[direction].failures.load(std::memory_order_relaxed);
}

}  // namespace AVE
