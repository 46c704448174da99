// Field encodings of avertp control commands, shared by the encoders and
// decoders of this folder:
// - byte, u16, u32, u64: big-endian;
// - text: u16 length L = strlen + 1 (big-endian), then the characters and a
//   NUL; the empty text is 00 01 00;
// - blob: u16 length N, little-endian (the one little-endian field of the
//   protocol), then N bytes;
// - checksum: XXH32 with seed 0 over a stated range of the packet.
// CmdWriter and CmdReader walk a packet buffer; each refuses a field that
// does not fit and stays refused, so a caller checks once at the end.
// Threads: plain values, one thread at a time.
#ifndef VEXO_COMP_LIB_FORMAT_CMD_FIELDS_H_
#define VEXO_COMP_LIB_FORMAT_CMD_FIELDS_H_

#include <cstddef>
#include <cstdint>

#include "comp/core/engine_log.h"

// Logs the format's run-time assertion line and returns -1 from the calling
// encoder when `condition` is false.
#define FMT_ASSERT_RT(condition)                                                                   \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      ::AVE::LogPrintAssert("[ASSERT_RT] [%s @:%d in:%s a:%s]\n", "lib_format/fmt-cmds", __LINE__, \
                            __PRETTY_FUNCTION__, #condition);                                      \
      return -1;                                                                                   \
    }                                                                                              \
  } while (0)

namespace AVE {

class CmdWriter {
 public:
  CmdWriter(uint8_t* buffer, int capacity, int pos = 0)
      : buffer_(buffer), capacity_(capacity < 0 ? 0 : capacity), pos_(pos) {}

  bool Byte(uint8_t v);
  bool U16(uint16_t v);
  bool U32(uint32_t v);
  bool U64(uint64_t v);
  bool Bytes(const uint8_t* bytes, int n);
  // A null text is written as the empty text; a text of 65535 characters or
  // more is refused.
  bool Text(const char* text);
  // Refused when n is negative or above 65535.
  bool Blob(const uint8_t* bytes, int n);

  // Refuses every later field.
  void Fail() { ok_ = false; }
  bool ok() const { return ok_; }
  int pos() const { return pos_; }
  uint8_t* buffer() const { return buffer_; }

 private:
  // Room for n more bytes; false (and refused from then on) otherwise.
  bool Room(int n);

  uint8_t* buffer_;
  int capacity_;
  int pos_;
  bool ok_ = true;
};

class CmdReader {
 public:
  CmdReader(const uint8_t* bytes, int length, int pos = 0)
      : bytes_(bytes), length_(length < 0 ? 0 : length), pos_(pos) {}

  // Each returns false, reading nothing, when the field is cut short.
  bool Byte(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);

  int left() const { return length_ > pos_ ? length_ - pos_ : 0; }
  int pos() const { return pos_; }
  const uint8_t* here() const { return bytes_ + pos_; }
  void Skip(int n) { pos_ += n; }

 private:
  const uint8_t* bytes_;
  int length_;
  int pos_;
};

// The text length field for `text` (strlen + 1; 1 for null).
int TextFieldSize(const char* text);

// Reads a blob at `bytes` (`length` bytes available) into `dst`
// (`capacity` bytes), its length into *dst_length. Returns N + 2, the bytes
// the blob takes. Fewer than 2 bytes: *dst_length = 0 and -1. Fewer than N
// bytes after the length: -1, dst and *dst_length unchanged. N above
// `capacity`: logs "DoDecodeField error -- buffer small", *dst_length = 0
// and still returns N + 2.
int DecodeBlob(const uint8_t* bytes, int length, uint8_t* dst, int capacity, int* dst_length);

// XXH32, seed 0.
uint32_t CmdChecksum(const uint8_t* bytes, size_t length);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_CMD_FIELDS_H_
