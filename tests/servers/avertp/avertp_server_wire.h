// The local avertp media server's own packet code: the 12-byte packet header,
// the 24-byte command head, big-endian numbers, texts (u16 length counting
// the NUL) and blobs (u16 little-endian length), written and read here
// without the client's formats so that one mistake cannot hide on both
// sides. Plain functions over byte vectors; any thread.
#ifndef VEXO_TESTS_SERVERS_AVERTP_AVERTP_SERVER_WIRE_H_
#define VEXO_TESTS_SERVERS_AVERTP_AVERTP_SERVER_WIRE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace avertp_server {

using Bytes = std::vector<uint8_t>;

// Command numbers the server uses.
enum Command : uint32_t {
  kClientHello = 11,
  kServerHello = 21,
  kCreateSession = 32,
  kSessionInfoAddr = 42,
  kSessionInfo = 43,
  kSessionFailed = 44,
  kHeartBeat1 = 55,
  kHeartBeat2 = 66,
  kHeartBeat3 = 77,
  kCloseSession = 88,
  kAck = 200,
  kAuthRequest = 760,
  kAuthResponse = 761,
};

// The magic of a server hello that carries the external address.
constexpr uint64_t kHelloTailMagic = 0x0073707472657661ull;
constexpr uint64_t kHelloPlainMagic = 0x0000000000000001ull;

class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U24(uint32_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Text(const std::string& text);
  Writer& Blob(const Bytes& bytes);
  Writer& Raw(const Bytes& bytes);
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n, size_t pos = 0) : p_(p), n_(n), pos_(pos) {}
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U24(uint32_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool Text(std::string* text);
  bool Blob(Bytes* bytes);
  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_;
};

// A received control packet's head.
struct Head {
  uint8_t kind = 0;
  uint8_t version = 0;
  uint16_t seq = 0;
  uint8_t channel_id = 0;
  uint32_t session_id = 0;
  uint32_t timestamp = 0;
  uint8_t flags = 0;
  uint32_t command = 0;
  uint32_t request_id = 0;
};
// False for fewer than 24 bytes or a packet that is not a control packet.
bool ReadHead(const uint8_t* p, size_t n, Head* head);

// The head of a server packet: kind 1, version 0x21 and the given fields,
// then flags, command, request id, 10000 and 8.
Writer ServerPacket(uint16_t seq, uint8_t channel_id, uint32_t session_id, uint32_t timestamp,
                    uint8_t flags, uint32_t command, uint32_t request_id);

// XXH32 with seed 0.
uint32_t Checksum(const uint8_t* p, size_t n);

}  // namespace avertp_server

#endif  // VEXO_TESTS_SERVERS_AVERTP_AVERTP_SERVER_WIRE_H_
