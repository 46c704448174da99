/*
 * Writes and parses the data-class user-data packets and quality records. Both kinds force
 * header.kind to kPacketFeedback and then fill fixed offsets from byte 12 on. CUserDataSplitter
 * calls WriteUserDataPacket repeatedly, advancing through one message and numbering each packet.
 * Parsed user data points into the caller's packet rather than copying it.
 */
#include "comp/lib_format/data_packet.h"

#include <cstring>

#include "comp/core/cs_wire.h"

namespace AVE {

int WriteUserDataPacket(uint8_t* dst, int capacity, const PacketHeader& header,
                        const UserDataHead& head, const uint8_t* bytes, int length) {
  // The length is validated before capacity, so a bad length reports kFormatBadValue even when the
  // buffer is also too small.
  if (length < 0 || length > kMediaPayloadRoom || (length > 0 && bytes == nullptr)) {
    return kFormatBadValue;
  }
  if (capacity < kMediaHeaderSize + length) return kFormatNoRoom;
  // The header is copied so the kind can be forced without changing the caller's value.
  PacketHeader h = header;
  h.kind = kPacketFeedback;
  EncodePacketHeader(dst, capacity, h);
  dst[12] = kDataTypeUserData;
  dst[13] = head.last ? 1 : 0;
  wire::PutU16(dst + 14, head.fragment);
  wire::PutU16(dst + 16, head.first_fragment);
  // Bytes 18-21 are always zero; the parser never reads them.
  wire::PutU32(dst + 18, 0);
  if (length > 0) std::memcpy(dst + kMediaHeaderSize, bytes, static_cast<size_t>(length));
  return kMediaHeaderSize + length;
}

int ParseUserDataPacket(const uint8_t* packet, int length, UserDataPacket* out) {
  if (length < kMediaHeaderSize) return kFormatShort;
  PacketHeader header;
  DecodePacketHeader(packet, length, &header);
  if (header.kind != kPacketFeedback) return kFormatWrongClass;
  if (packet[12] != kDataTypeUserData) return kFormatWrongType;
  // Any byte-13 value above 1 is rejected rather than read as true.
  if (packet[13] > 1) return kFormatBadValue;
  out->header = header;
  out->head.last = packet[13] == 1;
  out->head.fragment = wire::GetU16(packet + 14);
  out->head.first_fragment = wire::GetU16(packet + 16);
  // out->bytes aliases the packet, so the packet must outlive it.
  out->bytes = packet + kMediaHeaderSize;
  out->length = length - kMediaHeaderSize;
  return kFormatOk;
}

CUserDataSplitter::CUserDataSplitter(const uint8_t* message, int length, uint16_t next_fragment)
    : message_(message),
      left_(length < 0 ? 0 : length),
      first_(next_fragment),
      next_(next_fragment) {}

int CUserDataSplitter::Next(uint8_t* dst, int capacity, const PacketHeader& header) {
  // started_ lets an empty message still produce one 22-byte packet marked last before 0 is
  // returned.
  if (started_ && left_ == 0) return 0;
  const int n = left_ < kMediaPayloadRoom ? left_ : kMediaPayloadRoom;
  UserDataHead head;
  // For a 2500-byte message the packets carry 1100, 1100 and 300 bytes, with last set only on the
  // third. Their fragments run next, next+1, next+2, and all three carry first_.
  head.last = left_ <= kMediaPayloadRoom;
  head.fragment = next_;
  head.first_fragment = first_;
  const int r = WriteUserDataPacket(dst, capacity, header, head, message_, n);
  // On failure nothing advances, so the same packet can be retried with a larger buffer.
  if (r < 0) return r;
  started_ = true;
  message_ += n;
  left_ -= n;
  // The uint16_t counter wraps from 65535 to 0.
  ++next_;
  return r;
}

int WriteQualityRecord(uint8_t* dst, int capacity, const QualityRecord& record) {
  if (capacity < kQualityRecordSize) return kFormatNoRoom;
  PacketHeader h = record.header;
  h.kind = kPacketFeedback;
  EncodePacketHeader(dst, capacity, h);
  dst[12] = kDataTypeQuality;
  dst[13] = record.value_1;
  dst[14] = record.value_2;
  return kQualityRecordSize;
}

int ParseQualityRecord(const uint8_t* packet, int length, QualityRecord* out) {
  // The type byte is not checked here; callers test out->type.
  if (length < kQualityRecordSize) return kFormatShort;
  PacketHeader header;
  DecodePacketHeader(packet, length, &header);
  if (header.kind != kPacketFeedback) return kFormatWrongClass;
  out->header = header;
  out->type = packet[12];
  out->value_1 = packet[13];
  out->value_2 = packet[14];
  return kFormatOk;
}

}  // namespace AVE
