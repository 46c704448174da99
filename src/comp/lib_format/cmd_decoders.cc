/*
 * Decodes the control commands. Each decoder first calls Head, which reads the packet and command
 * headers and sets a CmdReader at byte 24. The decoder then reads its fields in wire order with
 * reader calls that return false once the bytes run out. The result is the reader's final
 * position, or a negative CmdDecodeError. Blob copies length-prefixed data into the fixed areas of
 * the output structs. The two session-info commands also verify a checksum before trusting their
 * body.
 */
#include "comp/lib_format/cmd_decoders.h"

#define XXH_STATIC_LINKING_ONLY  // XXH32_state_t on the stack
#include <xxhash.h>

#include <cstring>

#include "comp/lib_format/cmd_fields.h"

namespace AVE {
namespace {

// The head, and a reader placed after it; false for fewer than 24 bytes.
bool Head(const uint8_t* packet, int length, CmdDecoded* out, CmdReader* r) {
  // A negative DecodeCmdHead result means the command head is missing.
  if (packet == nullptr || DecodeCmdHead(packet, length, &out->packet, &out->cmd) < 0) {
    return false;
  }
  *r = CmdReader(packet, length, kCmdHeadSize);
  return true;
}

// A blob into a fixed area; false when it is missing or cut short.
bool Blob(CmdReader* r, uint8_t* dst, int capacity, int* dst_length) {
  // DecodeBlob gives the bytes it consumed, or a negative value, and the reader is advanced only
  // on success.
  const int n = DecodeBlob(r->here(), r->left(), dst, capacity, dst_length);
  if (n < 0) return false;
  r->Skip(n);
  return true;
}

}  // namespace

int DecodeServerHello(const uint8_t* packet, int length, ServerHello* out) {
  // This reader is only a placeholder; Head replaces it on success.
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  // The && chain stops at the first field that does not fit. Its result is deliberately unused
  // because a server hello never fails once the head is present.
  r.U64(&out->magic) && r.U64(&out->token_e) && r.U32(&out->token_d) && r.U32(&out->token_b) &&
      r.U64(&out->nonce_echo) && r.U32(&out->connect_time_echo);
  bool described = false;
  uint16_t text_length = 0;
  // The position equals head + 36 only if all six fixed fields (8+8+4+4+8+4 bytes) were read, so a
  // description is taken only after a complete fixed part.
  if (r.pos() == kCmdHeadSize + 36 && r.U16(&text_length) && text_length > 0 &&
      text_length <= r.left() && text_length <= static_cast<int>(sizeof(out->description))) {
    std::memcpy(out->description, r.here(), text_length);
    // The last copied byte is overwritten with NUL so the text is always terminated. A length of 1
    // therefore yields an empty string.
    out->description[text_length - 1] = '\0';
    r.Skip(text_length);
    described = true;
  }
  // 7 = external IP (4) + port (2) + version (1).
  if (out->magic == kServerHelloMagic && described && r.left() >= 7) {
    r.U32(&out->external_ip);
    r.U16(&out->external_port);
    r.Byte(&out->server_version);
  }
  return r.pos();
}

int DecodeSessionInfoAddr(const uint8_t* packet, int length, SessionInfoAddr* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  // These 14 body bytes (8+4+2) place the optional checksum at byte 38.
  if (!(r.U64(&out->nonce_echo) && r.U32(&out->external_ip) && r.U16(&out->external_port))) {
    return kDecodeCutShort;
  }
  out->server_version = kDefaultServerVersion;
  // An exactly 14-byte body has no tail, and the version stays at its default.
  if (r.left() == 0) return r.pos();
  // 5 = checksum plus version byte, so a tail of 1 to 4 bytes is refused.
  if (r.left() < 5) return kDecodeCutShort;
  r.U32(&out->checksum);
  // XXH32 of bytes 24 to the end with the checksum's four bytes taken as 0.
  static constexpr uint8_t kZero[4] = {};
  XXH32_state_t state;
  XXH32_reset(&state, 0);
  // The hash covers the first 14 body bytes, then four zeros in place of the checksum, then
  // everything from byte 42 to the end, including the version.
  XXH32_update(&state, packet + kCmdHeadSize, 14);
  XXH32_update(&state, kZero, sizeof(kZero));
  XXH32_update(&state, packet + kCmdHeadSize + 18, static_cast<size_t>(length - kCmdHeadSize - 18));
  if (XXH32_digest(&state) != out->checksum) return kDecodeBadChecksum;
  // The version is read only after the checksum matches.
  r.Byte(&out->server_version);
  return r.pos();
}

int DecodeSessionInfo(const uint8_t* packet, int length, SessionInfo* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  if (!r.U32(&out->checksum)) return kDecodeCutShort;
  // The checksum covers every byte after the checksum field, and it is verified before any further
  // field is read.
  if (CmdChecksum(r.here(), static_cast<size_t>(r.left())) != out->checksum) {
    return kDecodeBadChecksum;
  }
  if (!r.U64(&out->nonce_echo)) return kDecodeCutShort;
  if (!Blob(&r, out->early_reply, kCmdBlobCapacity, &out->early_reply_length)) {
    return kDecodeCutShort;
  }
  return r.pos();
}

int DecodeEarlyReply(const uint8_t* blob, int length, EarlyReply* out) {
  // A null blob is read as empty, so the command read fails with -2.
  CmdReader r(blob, blob != nullptr ? length : 0);
  if (!r.U16(&out->command)) return kDecodeCutShort;
  // For any command other than play begin, only the command word is decoded.
  if (out->command != kCmdPlayBegin) return r.pos();
  if (r.Byte(&out->ability_a) && r.Byte(&out->ability_b) && r.Byte(&out->camera_state) &&
      r.Byte(&out->camera_value) && r.Byte(&out->mic_state) && r.Byte(&out->mic_value) &&
      r.Byte(&out->speaker_state) && r.Byte(&out->speaker_value)) {
    return r.pos();
  }
  return kDecodeCutShort;
}

int DecodeSessionFailed(const uint8_t* packet, int length, SessionFailed* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  return r.U32(&out->error_code) ? r.pos() : kDecodeCutShort;
}

int DecodeHeartBeat2(const uint8_t* packet, int length, HeartBeat2* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  if (!(r.U32(&out->send_time_echo) && r.U32(&out->server_value) && r.Byte(&out->uplink_loss))) {
    return kDecodeCutShort;
  }
  // The optional tail is a u16 delay plus one loss byte.
  out->has_delay = r.left() >= 3;
  if (out->has_delay) {
    r.U16(&out->server_delay_ms);
    r.Byte(&out->downlink_loss);
  }
  return r.pos();
}

int DecodeStreamDenied(const uint8_t* packet, int length, StreamDenied* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  if (!r.U32(&out->code)) return kDecodeCutShort;
  if (!Blob(&r, out->reason, kCmdBlobCapacity, &out->reason_length)) return kDecodeCutShort;
  return r.pos();
}

int DecodePlayBegin(const uint8_t* packet, int length, DeviceStatusCmd* out) {
  // Play begin resets the status first; stream status decodes on top of whatever *status already
  // holds.
  out->status = DeviceStatus();
  return DecodeStreamStatus(packet, length, out);
}

int DecodeStreamStatus(const uint8_t* packet, int length, DeviceStatusCmd* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  // The result of DecodeDeviceStatus is not checked; the position reached is returned.
  DecodeDeviceStatus(&r, &out->status);
  return r.pos();
}

int DecodeStreamPropertyUpdate(const uint8_t* packet, int length, StreamPropertyUpdate* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  return r.Byte(&out->alignment) ? r.pos() : kDecodeCutShort;
}

int DecodeSinkAbility(const uint8_t* packet, int length, SinkAbility* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  return r.Byte(&out->ability_a) && r.Byte(&out->ability_b) ? r.pos() : kDecodeCutShort;
}

int DecodeMetadata(const uint8_t* packet, int length, Metadata* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  if (!(r.U32(&out->value_1) && r.U32(&out->value_2))) return kDecodeCutShort;
  // value_3 is cleared so that a two-value packet does not leave an older value in place.
  out->value_3 = 0;
  if (r.left() == 0) return r.pos();
  // Any remaining bytes must form a full u32, so 1 to 3 leftover bytes give -2.
  return r.U32(&out->value_3) ? r.pos() : kDecodeCutShort;
}

int DecodeAuthRequest(const uint8_t* packet, int length, AuthRequest* out) {
  CmdReader r(packet, 0);
  if (!Head(packet, length, out, &r)) return kDecodeNoHead;
  if (!(r.U32(&out->ip) && r.U16(&out->port))) return kDecodeCutShort;
  if (!Blob(&r, out->token, kAuthTokenCapacity, &out->token_length)) return kDecodeCutShort;
  return r.pos();
}

}  // namespace AVE
