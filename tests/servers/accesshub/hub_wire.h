// The fake access hub's own wire code: the link frame in its three head
// forms and the per-direction AES-CBC chain, written straight on OpenSSL so
// that a mistake in the SDK's frame or stream code cannot hide on both sides.
#ifndef VEXO_TESTS_SERVERS_ACCESSHUB_HUB_WIRE_H_
#define VEXO_TESTS_SERVERS_ACCESSHUB_HUB_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace hubtest {

// 10-byte head (QUIC streams), 8-byte head (no flags, no pad), 14-byte head
// with a stream id (multi-TCP).
enum class HeadForm { kAccessHub, kDispatch, kMultiTcp };

size_t HeadSize(HeadForm form);

struct HubFrame {
  uint16_t command = 0;
  uint32_t stream = 0;  // multi-TCP form only
  uint8_t flags = 0;
  uint8_t pad = 0;
  std::string body;
};

std::string EncodeFrame(HeadForm form, const HubFrame& frame);

// Reads frames out of one byte stream: skips to the start byte 0xAF, waits
// for whole frames, refuses a body longer than `max_body`.
class FrameReader {
 public:
  enum class Status { kFrame, kMore, kTooLong };
  explicit FrameReader(HeadForm form, uint32_t max_body = 16u << 20)
      : form_(form), max_body_(max_body) {}
  void Feed(std::string_view bytes) { pending_.append(bytes); }
  Status Next(HubFrame* frame);

 private:
  HeadForm form_;
  uint32_t max_body_;
  std::string pending_;
};

std::string Md5(std::string_view bytes);
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

// One direction of a stream's cipher: AES-CBC without padding of its own
// (the caller's body is zero-padded to a multiple of 16), the key being the
// secret (16, 24 or 32 bytes), the first IV MD5(secret), each next IV the
// last ciphertext block.
class CbcChain {
 public:
  explicit CbcChain(std::string secret);
  // Zero-pads and enciphers; `*pad` gets the number of bytes added. False
  // for an unusable secret.
  bool Seal(std::string_view plain, std::string* cipher, uint8_t* pad);
  // Deciphers and drops `pad` bytes. False (chain unchanged) for a length
  // that is not a multiple of 16, a pad above the length or a bad secret.
  bool Open(std::string_view cipher, uint8_t pad, std::string* plain);
  const std::string& iv() const { return iv_; }

 private:
  bool Run(bool encrypt, std::string_view in, std::string* out);

  std::string secret_;
  std::string iv_;
};

}  // namespace hubtest

#endif  // VEXO_TESTS_SERVERS_ACCESSHUB_HUB_WIRE_H_
