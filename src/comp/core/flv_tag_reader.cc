/*
 * Parses an FLV byte stream without buffering anything: Feed reads the 9-byte file header once per
 * stream, then walks whole tags and hands audio and video payloads to their callbacks. The caller
 * keeps the unconsumed tail and feeds it again with more bytes behind it.
 */
#include "comp/core/flv_tag_reader.h"

#include "comp/core/engine_log.h"

namespace AVE {

namespace {

uint32_t U24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

}  // namespace

int CFlvTagReader::Feed(const uint8_t* bytes, int length) {
  int pos = 0;
  if (!header_seen_) {
    if (length < 9) return 0;
    // Bytes 5 to 8 hold the big-endian header size. Bytes 3 and 4 (version and flags) are only
    // logged.
    const uint32_t size = (uint32_t{bytes[5]} << 24) | U24(bytes + 6);
    LogPrint("[INFO] http_flv: [s=%c%c%c, v=%d, f=%d, o=%d]\n", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], static_cast<int>(size));
    if (bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V') {
      LogPrint("[ERROR] http_flv: signature error\n");
      event_.Call(kBadSignature);
      return -1;
    }
    uint32_t header_size = size;
    if (header_size < 9) {
      LogPrint("[WARNING] http_flv: header size error, use default header size\n");
      header_size = 9;
    }
    // If the header is not whole yet, nothing is consumed and header_seen_ stays false, so the
    // next call starts again from byte 0.
    if (header_size > static_cast<uint32_t>(length)) return 0;
    header_seen_ = true;
    event_.Call(kHeaderRead);
    pos = static_cast<int>(header_size);
  }
  // Each tag needs 15 framing bytes: the 4-byte previous-tag size, the type at +4, the 24-bit size
  // at +5, the 24-bit timestamp at +8 with its high byte at +11, and the stream id. The payload
  // starts at +15.
  while (length - pos > 14) {
    const uint8_t* tag = bytes + pos;
    const int type = tag[4];
    const int data_size = static_cast<int>(U24(tag + 5));
    const uint32_t timestamp = U24(tag + 8) | (uint32_t{tag[11]} << 24);
    // A tag that has only partly arrived ends the loop, and pos is left at its start.
    if (data_size > length - pos - 15) break;
    if (type == 8) {
      audio_.Call(tag + 15, data_size, timestamp);
    } else if (type == 9) {
      video_.Call(tag + 15, data_size, timestamp);
    }
    pos += 15 + data_size;
  }
  return pos;
}

}  // namespace AVE
