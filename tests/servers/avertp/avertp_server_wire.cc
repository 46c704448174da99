/*
 * Encodes and decodes the server's packets. Writer appends big-endian integers, NUL-terminated
 * texts and blobs with a little-endian length to its own byte vector, and each method returns the
 * writer so calls chain. Reader walks a borrowed buffer from a position and returns false when too
 * few bytes remain. ReadHead decodes a received head with a Reader, and ServerPacket starts a
 * 24-byte head for the caller to extend.
 */
#include "servers/avertp/avertp_server_wire.h"

#include <xxhash.h>

namespace avertp_server {

Writer& Writer::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
Writer& Writer::U16(uint16_t v) {
  // Big-endian: 0x1234 goes out as 0x12 then 0x34, and the wider writers are built from this one.
  return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v));
}
Writer& Writer::U24(uint32_t v) {
  return U8(static_cast<uint8_t>(v >> 16)).U16(static_cast<uint16_t>(v));
}
Writer& Writer::U32(uint32_t v) {
  return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v));
}
Writer& Writer::U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v));
}
Writer& Writer::Text(const std::string& text) {
  // The length counts the trailing NUL, so "ab" is written as 00 03 'a' 'b' 00 and an empty text
  // as 00 01 00.
  U16(static_cast<uint16_t>(text.size() + 1));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return U8(0);
}
Writer& Writer::Blob(const Bytes& b) {
  // Low byte first, unlike the integer writers: a 300-byte blob starts 2C 01.
  U8(static_cast<uint8_t>(b.size())).U8(static_cast<uint8_t>(b.size() >> 8));
  return Raw(b);
}
Writer& Writer::Raw(const Bytes& b) {
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return *this;
}

bool Reader::U8(uint8_t* v) {
  if (left() < 1) return false;
  *v = p_[pos_++];
  return true;
}
bool Reader::U16(uint16_t* v) {
  if (left() < 2) return false;
  *v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
  pos_ += 2;
  return true;
}
bool Reader::U24(uint32_t* v) {
  if (left() < 3) return false;
  *v = (static_cast<uint32_t>(p_[pos_]) << 16) | (static_cast<uint32_t>(p_[pos_ + 1]) << 8) |
       p_[pos_ + 2];
  pos_ += 3;
  return true;
}
bool Reader::U32(uint32_t* v) {
  uint16_t hi = 0, lo = 0;
  if (left() < 4) return false;
  U16(&hi);
  U16(&lo);
  *v = (static_cast<uint32_t>(hi) << 16) | lo;
  return true;
}
bool Reader::U64(uint64_t* v) {
  uint32_t hi = 0, lo = 0;
  if (left() < 8) return false;
  U32(&hi);
  U32(&lo);
  *v = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}
bool Reader::Text(std::string* text) {
  uint16_t length;
  // A zero length is refused because it cannot hold the NUL; the NUL is stepped over but not
  // copied into text.
  if (!U16(&length) || length == 0 || left() < length) return false;
  text->assign(reinterpret_cast<const char*>(p_ + pos_), length - 1u);
  pos_ += length;
  return true;
}
bool Reader::Blob(Bytes* bytes) {
  if (left() < 2) return false;
  const size_t length = p_[pos_] | (static_cast<size_t>(p_[pos_ + 1]) << 8);
  if (left() - 2 < length) return false;
  bytes->assign(p_ + pos_ + 2, p_ + pos_ + 2 + length);
  pos_ += 2 + length;
  return true;
}

bool ReadHead(const uint8_t* p, size_t n, Head* head) {
  // The 24-byte check covers every read below, so their results need no test; the fields use 20
  // bytes and the last four are not read.
  if (n < 24) return false;
  Reader r(p, n);
  uint8_t byte0;
  r.U8(&byte0);
  head->kind = byte0 >> 4;
  r.U8(&head->version);
  r.U16(&head->seq);
  r.U8(&head->channel_id);
  r.U24(&head->session_id);
  r.U32(&head->timestamp);
  r.U8(&head->flags);
  r.U24(&head->command);
  r.U32(&head->request_id);
  return head->kind == 1;
}

Writer ServerPacket(uint16_t seq, uint8_t channel_id, uint32_t session_id, uint32_t timestamp,
                    uint8_t flags, uint32_t command, uint32_t request_id) {
  Writer w;
  // 0x10 puts kind 1 in the high nibble, which ReadHead accepts; the fixed 10000 and 8 fill bytes
  // 20 to 23.
  w.U8(0x10).U8(0x21).U16(seq).U8(channel_id).U24(session_id).U32(timestamp);
  w.U8(flags).U24(command).U32(request_id).U16(10000).U16(8);
  return w;
}

uint32_t Checksum(const uint8_t* p, size_t n) { return XXH32(p, n, 0); }

}  // namespace avertp_server
