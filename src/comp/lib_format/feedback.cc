/*
 * Encodes and decodes the receiver feedback commands: retransmit requests in a counted and a base
 * form, two acknowledgement forms, traffic status and viewer traffic status. Each builds on the
 * common command prefix from ParseCommandPrefix and WriteCommandPrefix. Prefix adds class and code
 * checks for decoding, and Head reserves the command's full size and fills the prefix for
 * encoding. Body fields sit at fixed offsets from byte 17. Each decoder fills *out only once every
 * check has passed.
 */
#include "comp/lib_format/feedback.h"

#include "comp/core/cs_wire.h"

namespace AVE {

namespace {

// The prefix checks, then the class and code the command belongs to.
int Prefix(const uint8_t* packet, int length, uint8_t kind, uint32_t code, CommandPrefix* out) {
  // Prefix failures come back unchanged; only then are the class and code compared.
  const int r = ParseCommandPrefix(packet, length, out);
  if (r != kFormatOk) return r;
  if (out->header.kind != kind) return kFormatWrongClass;
  if (out->code != code) return kFormatWrongType;
  return kFormatOk;
}

// Writes the prefix of a command the receivers send in the audio or video
// class.
int Head(uint8_t* dst, int capacity, int size, const PacketHeader& header, uint8_t kind,
         uint32_t code) {
  // The whole command size is checked here, so callers write the body at fixed offsets with no
  // further checks.
  if (capacity < size) return kFormatNoRoom;
  CommandPrefix prefix;
  prefix.header = header;
  prefix.header.kind = kind;
  // Commands in both the audio and the video class use kAudioCommandType.
  prefix.type = kAudioCommandType;
  prefix.code = code;
  return WriteCommandPrefix(dst, capacity, prefix);
}

void PutEntries(uint8_t* p, const RetransmitEntry* entries, int count) {
  // Each entry is a u16 seq at offset 0, the request number at 2 and a u16 credit at 3, stepping
  // kRequestEntrySize per entry.
  for (int i = 0; i < count; ++i, p += kRequestEntrySize) {
    wire::PutU16(p, entries[i].seq);
    p[2] = entries[i].request_number;
    wire::PutU16(p + 3, entries[i].credit);
  }
}

}  // namespace

int DecodeCountedRequest(const uint8_t* packet, int length, RetransmitRequest* out) {
  CommandPrefix prefix;
  const int r = ParseCommandPrefix(packet, length, &prefix);
  if (r != kFormatOk) return r;
  // The count byte right after the prefix must be present.
  if (length < kCommandPrefixSize + 1) return kFormatShort;
  const int count = packet[kCommandPrefixSize];
  // For example, count 3 ends at prefix size + 1 + 3 × kRequestEntrySize; a shorter packet is
  // kFormatBadLength.
  const int end = kCommandPrefixSize + 1 + count * kRequestEntrySize;
  if (length < end) return kFormatBadLength;
  out->prefix = prefix;
  out->count = count;
  out->entries = packet + kCommandPrefixSize + 1;
  // Any byte past the entries makes the first such byte the loss value; later bytes are ignored.
  out->has_loss = length > end;
  out->loss = out->has_loss ? packet[end] : 0;
  return kFormatOk;
}

int DecodeBaseRequest(const uint8_t* packet, int length, RetransmitRequest* out) {
  CommandPrefix prefix;
  const int r = ParseCommandPrefix(packet, length, &prefix);
  if (r != kFormatOk) return r;
  out->prefix = prefix;
  // The base form has no count byte. The count comes from the remaining length, and the division
  // drops a partial trailing entry.
  out->count = (length - kCommandPrefixSize) / kRequestEntrySize;
  out->entries = packet + kCommandPrefixSize;
  out->has_loss = false;
  out->loss = 0;
  return kFormatOk;
}

int EncodeCountedRequest(uint8_t* dst, int capacity, const CommandPrefix& prefix,
                         const RetransmitEntry* entries, int count, bool with_loss, uint8_t loss) {
  // The count must fit the single count byte, capped at kMaxCountedEntries.
  if (count < 0 || count > kMaxCountedEntries) return kFormatBadValue;
  const int size = kCommandPrefixSize + 1 + count * kRequestEntrySize + (with_loss ? 1 : 0);
  if (capacity < size) return kFormatNoRoom;
  const int r = WriteCommandPrefix(dst, capacity, prefix);
  if (r < 0) return r;
  dst[kCommandPrefixSize] = static_cast<uint8_t>(count);
  PutEntries(dst + kCommandPrefixSize + 1, entries, count);
  // The optional loss byte is the last byte of the command.
  if (with_loss) dst[size - 1] = loss;
  return size;
}

int EncodeBaseRequest(uint8_t* dst, int capacity, const CommandPrefix& prefix,
                      const RetransmitEntry* entries, int count) {
  if (count < 0) return kFormatBadValue;
  // 64-bit arithmetic keeps a large count from overflowing the size before it is compared.
  const int64_t size = kCommandPrefixSize + static_cast<int64_t>(count) * kRequestEntrySize;
  if (capacity < size) return kFormatNoRoom;
  const int r = WriteCommandPrefix(dst, capacity, prefix);
  if (r < 0) return r;
  PutEntries(dst + kCommandPrefixSize, entries, count);
  return static_cast<int>(size);
}

int DecodeAckFirstForm(const uint8_t* packet, int length, AckFirstForm* out) {
  CommandPrefix prefix;
  const int r = Prefix(packet, length, kPacketAudio, kCmdAckFirstForm, &prefix);
  if (r != kFormatOk) return r;
  if (length < 23) return kFormatShort;
  const uint16_t audio = wire::GetU16(packet + 17);
  const uint16_t video = wire::GetU16(packet + 19);
  // The check value is the 16-bit wrapped sum: audio 0xFFF0 plus video 0x0020 must read 0x0010.
  if (static_cast<uint16_t>(audio + video) != wire::GetU16(packet + 21)) return kFormatBadChecksum;
  out->prefix = prefix;
  out->audio = audio;
  out->video = video;
  return kFormatOk;
}

int EncodeAckFirstForm(uint8_t* dst, int capacity, const PacketHeader& header, uint16_t audio,
                       uint16_t video) {
  const int r = Head(dst, capacity, 23, header, kPacketAudio, kCmdAckFirstForm);
  if (r < 0) return r;
  wire::PutU16(dst + 17, audio);
  wire::PutU16(dst + 19, video);
  wire::PutU16(dst + 21, static_cast<uint16_t>(audio + video));
  return 23;
}

int DecodeAckSecondForm(const uint8_t* packet, int length, AckSecondForm* out) {
  CommandPrefix prefix;
  const int r = Prefix(packet, length, kPacketAudio, kCmdAckSecondForm, &prefix);
  if (r != kFormatOk) return r;
  if (length < 27) return kFormatShort;
  // The checksum stored at byte 17 covers byte 19 through the end of the received packet.
  if (PacketChecksum16(packet + 19, length - 19) != wire::GetU16(packet + 17)) {
    return kFormatBadChecksum;
  }
  out->prefix = prefix;
  out->audio = wire::GetU16(packet + 19);
  out->video = wire::GetU16(packet + 21);
  out->user_data = wire::GetU16(packet + 23);
  out->next_user_data = wire::GetU16(packet + 25);
  return kFormatOk;
}

int EncodeAckSecondForm(uint8_t* dst, int capacity, const AckSecondForm& ack) {
  const int r = Head(dst, capacity, 27, ack.prefix.header, kPacketAudio, kCmdAckSecondForm);
  if (r < 0) return r;
  wire::PutU16(dst + 19, ack.audio);
  wire::PutU16(dst + 21, ack.video);
  wire::PutU16(dst + 23, ack.user_data);
  wire::PutU16(dst + 25, ack.next_user_data);
  // The checksum is written last, because it covers the eight bytes written just above.
  wire::PutU16(dst + 17, PacketChecksum16(dst + 19, 8));
  return 27;
}

int DecodeTrafficStatus(const uint8_t* packet, int length, TrafficStatus* out) {
  CommandPrefix prefix;
  const int r = Prefix(packet, length, kPacketVideo, kCmdTrafficStatus, &prefix);
  if (r != kFormatOk) return r;
  if (length < 29) return kFormatShort;
  out->prefix = prefix;
  out->status = static_cast<int32_t>(wire::GetU32(packet + 17));
  out->bandwidth = static_cast<int32_t>(wire::GetU32(packet + 21));
  out->ts = wire::GetU32(packet + 25);
  // Older, shorter packets are accepted. sud_status needs 33 bytes, and level and value need 38;
  // otherwise they default to 0, 0 and -1.
  out->sud_status = length >= 33 ? wire::GetU32(packet + 29) : 0;
  if (length >= 38) {
    out->level = packet[33];
    out->value = static_cast<int32_t>(wire::GetU32(packet + 34));
  } else {
    out->level = 0;
    out->value = -1;
  }
  return kFormatOk;
}

int EncodeTrafficStatus(uint8_t* dst, int capacity, const TrafficStatus& s) {
  const int r = Head(dst, capacity, 38, s.prefix.header, kPacketVideo, kCmdTrafficStatus);
  if (r < 0) return r;
  wire::PutU32(dst + 17, static_cast<uint32_t>(s.status));
  wire::PutU32(dst + 21, static_cast<uint32_t>(s.bandwidth));
  wire::PutU32(dst + 25, s.ts);
  // The encoder always writes the full 38-byte form.
  wire::PutU32(dst + 29, s.sud_status);
  dst[33] = s.level;
  wire::PutU32(dst + 34, static_cast<uint32_t>(s.value));
  return 38;
}

int DecodeViewerTrafficStatus(const uint8_t* packet, int length, ViewerTrafficStatus* out) {
  CommandPrefix prefix;
  const int r = Prefix(packet, length, kPacketVideo, kCmdViewerTrafficStatus, &prefix);
  if (r != kFormatOk) return r;
  if (length < 33) return kFormatShort;
  out->prefix = prefix;
  out->broadcaster = wire::GetU32(packet + 17);
  out->view = wire::GetU32(packet + 21);
  // The status byte is read as signed, matching the cast in the encoder.
  out->status = static_cast<int8_t>(packet[25]);
  out->bandwidth = static_cast<int32_t>(wire::GetU32(packet + 26));
  out->value = wire::GetU16(packet + 30);
  out->lost = packet[32];
  return kFormatOk;
}

int EncodeViewerTrafficStatus(uint8_t* dst, int capacity, const ViewerTrafficStatus& s) {
  const int r = Head(dst, capacity, 33, s.prefix.header, kPacketVideo, kCmdViewerTrafficStatus);
  if (r < 0) return r;
  wire::PutU32(dst + 17, s.broadcaster);
  wire::PutU32(dst + 21, s.view);
  dst[25] = static_cast<uint8_t>(s.status);
  wire::PutU32(dst + 26, static_cast<uint32_t>(s.bandwidth));
  wire::PutU16(dst + 30, s.value);
  dst[32] = s.lost;
  return 33;
}

}  // namespace AVE
