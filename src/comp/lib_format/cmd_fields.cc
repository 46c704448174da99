/*
 * Implements the field writer and reader declared alongside, plus two standalone helpers for blobs
 * and checksums. Every CmdWriter method calls Room before touching the buffer, and Room clears the
 * shared ok_ flag on any shortfall, so once one field is refused every later one is too; a caller
 * can run a whole series of writes and test ok() once. CmdReader methods only compare against
 * left() and keep no failure state.
 */
#include "comp/lib_format/cmd_fields.h"

#include <xxhash.h>

#include <cstring>

#include "comp/core/cs_wire.h"

namespace AVE {

bool CmdWriter::Room(int n) {
  // Comparing n with capacity_ - pos_, rather than pos_ + n with capacity_, keeps the sum from
  // overflowing, and a negative n is refused here too.
  if (ok_ && n >= 0 && n <= capacity_ - pos_) return true;
  ok_ = false;
  return false;
}

bool CmdWriter::Byte(uint8_t v) {
  if (!Room(1)) return false;
  buffer_[pos_++] = v;
  return true;
}

bool CmdWriter::U16(uint16_t v) {
  if (!Room(2)) return false;
  wire::PutU16(buffer_ + pos_, v);
  pos_ += 2;
  return true;
}

bool CmdWriter::U32(uint32_t v) {
  if (!Room(4)) return false;
  wire::PutU32(buffer_ + pos_, v);
  pos_ += 4;
  return true;
}

bool CmdWriter::U64(uint64_t v) {
  if (!Room(8)) return false;
  wire::PutU64(buffer_ + pos_, v);
  pos_ += 8;
  return true;
}

bool CmdWriter::Bytes(const uint8_t* bytes, int n) {
  if (!Room(n)) return false;
  // memcpy is skipped for an empty range, so a null source with n == 0 never reaches it.
  if (n > 0) std::memcpy(buffer_ + pos_, bytes, static_cast<size_t>(n));
  pos_ += n;
  return true;
}

int TextFieldSize(const char* text) {
  return text == nullptr ? 1 : static_cast<int>(std::strlen(text)) + 1;
}

bool CmdWriter::Text(const char* text) {
  if (text == nullptr) text = "";
  // The length counts the NUL, so "bye" gives 4 and the field 00 04 'b' 'y' 'e' 00, six bytes in
  // all.
  const size_t n = std::strlen(text) + 1;
  // The length must fit the u16 field; this refusal clears ok_ directly, since Room is never
  // reached.
  if (n > 0xFFFF) {
    ok_ = false;
    return false;
  }
  if (!Room(2 + static_cast<int>(n))) return false;
  wire::PutU16(buffer_ + pos_, static_cast<uint16_t>(n));
  std::memcpy(buffer_ + pos_ + 2, text, n);
  pos_ += 2 + static_cast<int>(n);
  return true;
}

bool CmdWriter::Blob(const uint8_t* bytes, int n) {
  if (n < 0 || n > 0xFFFF || (n > 0 && bytes == nullptr)) {
    ok_ = false;
    return false;
  }
  if (!Room(2 + n)) return false;
  // The length is written low byte first, the protocol's one little-endian field: n = 300 gives 2C
  // 01.
  buffer_[pos_] = static_cast<uint8_t>(n);
  buffer_[pos_ + 1] = static_cast<uint8_t>(n >> 8);
  if (n > 0) std::memcpy(buffer_ + pos_ + 2, bytes, static_cast<size_t>(n));
  pos_ += 2 + n;
  return true;
}

bool CmdReader::Byte(uint8_t* v) {
  if (left() < 1) return false;
  *v = bytes_[pos_++];
  return true;
}

bool CmdReader::U16(uint16_t* v) {
  if (left() < 2) return false;
  *v = wire::GetU16(bytes_ + pos_);
  pos_ += 2;
  return true;
}

bool CmdReader::U32(uint32_t* v) {
  if (left() < 4) return false;
  *v = wire::GetU32(bytes_ + pos_);
  pos_ += 4;
  return true;
}

bool CmdReader::U64(uint64_t* v) {
  if (left() < 8) return false;
  *v = wire::GetU64(bytes_ + pos_);
  pos_ += 8;
  return true;
}

int DecodeBlob(const uint8_t* bytes, int length, uint8_t* dst, int capacity, int* dst_length) {
  if (bytes == nullptr || length < 2) {
    *dst_length = 0;
    return -1;
  }
  // Read little-endian, matching CmdWriter::Blob.
  const int n = bytes[0] | (bytes[1] << 8);
  if (length - 2 < n) return -1;
  // The blob's size is still returned, so a caller can step past a blob it could not hold.
  if (n > capacity) {
    LogPrint("DoDecodeField error -- buffer small\n");
    *dst_length = 0;
    return n + 2;
  }
  if (n > 0) std::memcpy(dst, bytes + 2, static_cast<size_t>(n));
  *dst_length = n;
  return n + 2;
}

uint32_t CmdChecksum(const uint8_t* bytes, size_t length) { return XXH32(bytes, length, 0); }

}  // namespace AVE
