// Helpers of the avertp channel and command tests: packets written byte by
// byte, a received-buffer wrapper, and a recorder of sent packets.
#ifndef VEXO_TESTS_COMP_CORE_CS_TEST_UTIL_H_
#define VEXO_TESTS_COMP_CORE_CS_TEST_UTIL_H_

#include <cstdint>
#include <vector>

#include "comp/core/data_buffer.h"

namespace vexo::test {

using Bytes = std::vector<uint8_t>;

// A packet header: kind and low flag bits of byte 0, then version 0x21 (or
// `version`), sequence, channel id, session id and timestamp, big-endian.
inline Bytes CsHeader(uint8_t byte0, uint16_t seq, uint8_t cid, uint32_t sid, uint32_t ts,
                      uint8_t version = 0x21) {
  return Bytes{byte0,
               version,
               static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq),
               cid,
               static_cast<uint8_t>(sid >> 16),
               static_cast<uint8_t>(sid >> 8),
               static_cast<uint8_t>(sid),
               static_cast<uint8_t>(ts >> 24),
               static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8),
               static_cast<uint8_t>(ts)};
}

// A control packet: header (kind 1, sequence 0, channel 1, `sid`), flags,
// command, request id, 10000, 8, then `payload`.
inline Bytes CsControl(uint8_t flags, uint32_t command, uint32_t request_id,
                       const Bytes& payload = {}, uint32_t sid = 0x000102) {
  Bytes p = CsHeader(0x10, 0, 1, sid, 0);
  p.push_back(flags);
  p.push_back(static_cast<uint8_t>(command >> 16));
  p.push_back(static_cast<uint8_t>(command >> 8));
  p.push_back(static_cast<uint8_t>(command));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(request_id >> (8 * i)));
  p.insert(p.end(), {0x27, 0x10, 0x00, 0x08});
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline uint32_t U32At(const Bytes& p, size_t at) {
  return (static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
         (static_cast<uint32_t>(p[at + 2]) << 8) | p[at + 3];
}
inline uint32_t U24At(const Bytes& p, size_t at) {
  return (static_cast<uint32_t>(p[at]) << 16) | (static_cast<uint32_t>(p[at + 1]) << 8) | p[at + 2];
}
inline uint16_t U16At(const Bytes& p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

// A data buffer over `bytes` as a transport hands it to the channel.
class ReceivedBuffer {
 public:
  explicit ReceivedBuffer(Bytes bytes) : bytes_(std::move(bytes)) {
    buffer_.data[0] = bytes_.data();
    buffer_.length[0] = static_cast<int32_t>(bytes_.size());
  }
  AVE::CDataBufferImpl* get() { return &buffer_; }

 private:
  Bytes bytes_;
  AVE::CDataBufferImpl buffer_;
};

// Records what a send callback is given; answers the packet length.
struct SentPackets {
  std::vector<Bytes> packets;
  static int Send(void* self, const uint8_t* p, int n) {
    static_cast<SentPackets*>(self)->packets.emplace_back(p, p + n);
    return n;
  }
  static int SendMutable(void* self, uint8_t* p, int n) { return Send(self, p, n); }
};

}  // namespace vexo::test

#endif  // VEXO_TESTS_COMP_CORE_CS_TEST_UTIL_H_
