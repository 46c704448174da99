// The receiver feedback decoders over arbitrary packets, and their encoders
// over fuzzed values. A decoder stays within the packet and refuses it whole
// or reads it consistently; what it accepts encodes back and decodes to the
// same fields; what an encoder writes decodes to what it was given.
#include <cstring>
#include <string>
#include <vector>

#include "comp/core/engine_log.h"
#include "comp/lib_format/feedback.h"
#include "comp/lib_format/media_codes.h"
#include "fuzz/fuzz_support.h"

namespace {

// Discards every log message; it is installed at the start of each run so decoder logging stays
// silent, and the callback is reset to nullptr at the end.
void Quiet(int, const char*) {}

// The decoders take unsigned byte pointers and int lengths, so these two views adapt a std::string
// to that form.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }

// Compares the counts first and then the raw entry bytes, kRequestEntrySize bytes per entry; a
// count of zero returns true without touching either entries pointer.
bool SameEntries(const AVE::RetransmitRequest& a, const AVE::RetransmitRequest& b) {
  if (a.count != b.count) return false;
  return a.count == 0 || std::memcmp(a.entries, b.entries,
                                     static_cast<size_t>(a.count) * AVE::kRequestEntrySize) == 0;
}

// Tries the packet as both a counted and a base retransmit request. Each form that decodes is
// encoded again from its decoded fields, decoded a second time and compared, so decode and encode
// must agree on every field they share.
void Requests(const std::string& packet) {
  // The hex text of the input is appended to each round-trip failure message so the failing packet
  // can be read from the report.
  const std::string what = fuzz::Hex(packet);
  // Sized as the input plus room for kMaxCountedEntries entries plus 32 spare bytes, so
  // re-encoding an accepted packet is not refused for room and the check n > 0 below tests the
  // encoder rather than the buffer.
  std::vector<uint8_t> buffer(packet.size() + AVE::kRequestEntrySize * AVE::kMaxCountedEntries +
                              32);
  uint8_t* out = buffer.data();
  const int room = static_cast<int>(buffer.size());
  // Reused by the base decode below, which overwrites whatever the counted decode left in it.
  AVE::RetransmitRequest r;
  // Decoded entries point into the packet itself, so the end of the last entry, plus one loss byte
  // when has_loss is set, must not pass the packet's end.
  if (AVE::DecodeCountedRequest(U8(packet), Len(packet), &r) == AVE::kFormatOk) {
    FUZZ_CHECK(r.entries + r.count * AVE::kRequestEntrySize + (r.has_loss ? 1 : 0) <=
                   U8(packet) + Len(packet),
               "entries within the packet");
    // The encoder takes an array of RetransmitEntry, while r.entries holds raw wire bytes, so each
    // entry is unpacked through Entry(i).
    std::vector<AVE::RetransmitEntry> entries;
    for (int i = 0; i < r.count; ++i) entries.push_back(r.Entry(i));
    const int n =
        AVE::EncodeCountedRequest(out, room, r.prefix, entries.data(), r.count, r.has_loss, r.loss);
    AVE::RetransmitRequest back;
    // The packet header is not compared; only the entries, the loss flag and value, and the prefix
    // code and type must survive the round trip.
    FUZZ_CHECK(n > 0 && AVE::DecodeCountedRequest(out, n, &back) == AVE::kFormatOk &&
                   SameEntries(back, r) && back.has_loss == r.has_loss && back.loss == r.loss &&
                   back.prefix.code == r.prefix.code && back.prefix.type == r.prefix.type,
               "counted request round trip: " + what);
  }
  // The base form carries no loss byte, so the bound leaves it out and only the entries are
  // compared after re-encoding.
  if (AVE::DecodeBaseRequest(U8(packet), Len(packet), &r) == AVE::kFormatOk) {
    FUZZ_CHECK(r.entries + r.count * AVE::kRequestEntrySize <= U8(packet) + Len(packet),
               "base entries within the packet");
    std::vector<AVE::RetransmitEntry> entries;
    for (int i = 0; i < r.count; ++i) entries.push_back(r.Entry(i));
    const int n = AVE::EncodeBaseRequest(out, room, r.prefix, entries.data(), r.count);
    AVE::RetransmitRequest back;
    FUZZ_CHECK(
        n > 0 && AVE::DecodeBaseRequest(out, n, &back) == AVE::kFormatOk && SameEntries(back, r),
        "base request round trip: " + what);
  }
}

// Runs the two acknowledgement forms, the traffic status and the viewer traffic status. Each
// packet a decoder accepts is re-encoded into a 64-byte buffer and must decode back to the same
// fields.
void Others(const std::string& packet) {
  const std::string what = fuzz::Hex(packet);
  uint8_t out[64];
  AVE::AckFirstForm a1;
  if (AVE::DecodeAckFirstForm(U8(packet), Len(packet), &a1) == AVE::kFormatOk) {
    AVE::AckFirstForm back;
    // The first form's encoder takes the header separately from the two counters, and only the
    // counters are compared after decoding.
    const int n = AVE::EncodeAckFirstForm(out, sizeof(out), a1.prefix.header, a1.audio, a1.video);
    FUZZ_CHECK(AVE::DecodeAckFirstForm(out, n, &back) == AVE::kFormatOk && back.audio == a1.audio &&
                   back.video == a1.video,
               "301 round trip: " + what);
  }
  AVE::AckSecondForm a2;
  if (AVE::DecodeAckSecondForm(U8(packet), Len(packet), &a2) == AVE::kFormatOk) {
    // A second-form acknowledgement is accepted only when a 16-bit checksum over the bytes from
    // offset 19 to the end equals the big-endian value at offsets 17 and 18; for example, bytes
    // 0x12 and 0x34 there stand for 0x1234.
    FUZZ_CHECK(AVE::PacketChecksum16(U8(packet) + 19, Len(packet) - 19) ==
                   ((U8(packet)[17] << 8) | U8(packet)[18]),
               "an accepted 302 carries its checksum");
    AVE::AckSecondForm back;
    const int n = AVE::EncodeAckSecondForm(out, sizeof(out), a2);
    FUZZ_CHECK(AVE::DecodeAckSecondForm(out, n, &back) == AVE::kFormatOk &&
                   back.audio == a2.audio && back.video == a2.video &&
                   back.user_data == a2.user_data && back.next_user_data == a2.next_user_data,
               "302 round trip: " + what);
  }
  AVE::TrafficStatus t;
  // Traffic status is accepted from 29 bytes on. Below 38 bytes the level and value are absent and
  // default to 0 and -1, while the encoder always writes the full 38-byte form.
  if (AVE::DecodeTrafficStatus(U8(packet), Len(packet), &t) == AVE::kFormatOk) {
    FUZZ_CHECK(Len(packet) >= 29, "traffic status needs 29 bytes");
    if (Len(packet) < 38) FUZZ_CHECK(t.level == 0 && t.value == -1, "level and value defaults");
    AVE::TrafficStatus back;
    const int n = AVE::EncodeTrafficStatus(out, sizeof(out), t);
    FUZZ_CHECK(n == 38 && AVE::DecodeTrafficStatus(out, n, &back) == AVE::kFormatOk &&
                   back.status == t.status && back.bandwidth == t.bandwidth && back.ts == t.ts &&
                   back.sud_status == t.sud_status && back.level == t.level &&
                   back.value == t.value,
               "traffic status round trip: " + what);
  }
  AVE::ViewerTrafficStatus v;
  if (AVE::DecodeViewerTrafficStatus(U8(packet), Len(packet), &v) == AVE::kFormatOk) {
    AVE::ViewerTrafficStatus back;
    // The viewer form always encodes to 33 bytes, whatever length the accepted input had.
    const int n = AVE::EncodeViewerTrafficStatus(out, sizeof(out), v);
    FUZZ_CHECK(n == 33 && AVE::DecodeViewerTrafficStatus(out, n, &back) == AVE::kFormatOk &&
                   back.broadcaster == v.broadcaster && back.view == v.view &&
                   back.status == v.status && back.bandwidth == v.bandwidth &&
                   back.value == v.value && back.lost == v.lost,
               "viewer traffic status round trip: " + what);
  }
}

// Encoders over fuzzed values decode back.
void WriteAndRead(fuzz::Reader& in) {
  AVE::CommandPrefix prefix;
  // Byte % 3 yields 0 to 2, so the kind is 2, 3 or 4; for example, byte 7 gives 2 + 1 = 3.
  const uint8_t klass = 2 + in.Byte() % 3;
  prefix.header.kind = klass;
  prefix.header.seq = in.U16();
  // The feedback kind takes the data command type. Any other kind takes a type with the high bit
  // set and six fuzzed low bits, so byte 0xC5 gives 0x85.
  prefix.type = klass == AVE::kPacketFeedback ? AVE::kDataCommandType
                                              : static_cast<uint8_t>(0x80 | (in.Byte() & 0x3F));
  prefix.code = in.U32();
  // Up to 255 entries. The braced initialiser evaluates left to right, so the input supplies seq,
  // request_number and credit in that order.
  std::vector<AVE::RetransmitEntry> entries(in.Byte());
  for (auto& e : entries) e = {in.U16(), in.Byte(), in.U16()};
  const bool with_loss = in.Bool();
  const uint8_t loss = in.Byte();
  // The capacity is 0 to 1399 bytes and can fall below what the entries need, which exercises the
  // no-room refusal.
  const int capacity = in.U16() % 1400;
  uint8_t out[1400];
  const int count = static_cast<int>(entries.size());
  const int n =
      AVE::EncodeCountedRequest(out, capacity, prefix, entries.data(), count, with_loss, loss);
  // A successful write must fit the capacity given and decode to the same count and loss flag; the
  // loss value is compared only when it was written.
  if (n > 0) {
    FUZZ_CHECK(n <= capacity, "within capacity");
    AVE::RetransmitRequest r;
    FUZZ_CHECK(AVE::DecodeCountedRequest(out, n, &r) == AVE::kFormatOk && r.count == count &&
                   r.has_loss == with_loss && (!with_loss || r.loss == loss),
               "counted request written and read");
    for (int i = 0; i < count; ++i) {
      const AVE::RetransmitEntry e = r.Entry(i);
      FUZZ_CHECK(e.seq == entries[i].seq && e.request_number == entries[i].request_number &&
                     e.credit == entries[i].credit,
                 "entry written and read");
    }
  } else {
    // With valid fields, the only refusal allowed is for room; capacity 0 with any entries must
    // give kFormatNoRoom.
    FUZZ_CHECK(n == AVE::kFormatNoRoom, "refused only for room");
  }

  // The second acknowledgement form has a fixed size of 27 bytes, so it is encoded with exactly
  // that capacity.
  AVE::AckSecondForm ack;
  ack.audio = in.U16();
  ack.video = in.U16();
  ack.user_data = in.U16();
  ack.next_user_data = in.U16();
  AVE::AckSecondForm back;
  FUZZ_CHECK(AVE::EncodeAckSecondForm(out, 27, ack) == 27 &&
                 AVE::DecodeAckSecondForm(out, 27, &back) == AVE::kFormatOk &&
                 back.audio == ack.audio && back.video == ack.video &&
                 back.user_data == ack.user_data && back.next_user_data == ack.next_user_data,
             "302 written and read");
  // Picks one of bytes 19 to 26, all inside the checksummed range. XOR with 1 to 255 is never
  // zero, so the byte always changes and the decoder must report a bad checksum.
  const int flip = in.Byte() % 8;
  out[19 + flip] ^= static_cast<uint8_t>(1 + in.Byte() % 255);
  FUZZ_CHECK(AVE::DecodeAckSecondForm(out, 27, &back) == AVE::kFormatBadChecksum,
             "a changed byte of a 302 fails its checksum");
}

}  // namespace

// The low bit of the first byte picks the mode: odd runs the encoders over fuzzed values, and even
// hands the rest of the input as one packet to every decoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  if ((in.Byte() & 1) != 0) {
    WriteAndRead(in);
  } else {
    const std::string packet = in.Rest();
    Requests(packet);
    Others(packet);
  }
  AVE::SetLogCallback(nullptr);
  return 0;
}

// Each seed is a 0 byte followed by one encoded packet, which steers it down the decoder path.
void fuzz::WriteSeeds(Seeds& seeds) {
  uint8_t buffer[1400];
  auto add = [&](int n) {
    // An encoder that refuses returns n <= 0, and such a result adds no seed.
    if (n <= 0) return;
    Writer w;
    w.Byte(0).Bytes(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n)));
    seeds.Add(w);
  };
  const AVE::RetransmitEntry entries[] = {{0x10, 1, 5}, {0x11, 2, 0}, {0x20, 1, 9}};
  AVE::CommandPrefix prefix;
  prefix.header.kind = AVE::kPacketAudio;
  prefix.type = AVE::kAudioCommandType;
  prefix.code = AVE::kCmdRetransmitRequest;
  // A counted request carrying all three entries and loss 0x40, then a base request with the first
  // two entries.
  add(AVE::EncodeCountedRequest(buffer, sizeof(buffer), prefix, entries, 3, true, 0x40));
  add(AVE::EncodeBaseRequest(buffer, sizeof(buffer), prefix, entries, 2));
  prefix.header.kind = AVE::kPacketFeedback;
  prefix.type = AVE::kDataCommandType;
  prefix.code = AVE::kCmdUserDataRequest;
  add(AVE::EncodeCountedRequest(buffer, sizeof(buffer), prefix, entries, 1, false, 0));
  add(AVE::EncodeAckFirstForm(buffer, sizeof(buffer), AVE::PacketHeader(), 0x1234, 0xF000));
  AVE::AckSecondForm ack;
  ack.audio = 1;
  ack.video = 2;
  ack.user_data = 3;
  ack.next_user_data = 4;
  add(AVE::EncodeAckSecondForm(buffer, sizeof(buffer), ack));
  AVE::TrafficStatus status;
  status.status = -1;
  status.bandwidth = 500;
  status.sud_status = 44;
  add(AVE::EncodeTrafficStatus(buffer, sizeof(buffer), status));
  // The buffer still holds the 38-byte traffic status just written; cutting it to 29 bytes seeds
  // the short form, whose level and value default.
  add(29);  // the same cut to its short form
  AVE::ViewerTrafficStatus viewer;
  viewer.status = -1;
  viewer.lost = 9;
  add(AVE::EncodeViewerTrafficStatus(buffer, sizeof(buffer), viewer));

  // A seed for the encoder path: the leading 1 selects WriteAndRead, and the values follow the
  // order in which it reads them. Kind byte 1 gives kind 3, and a count of 2 is followed by two
  // entries.
  Writer w;
  w.Byte(1).Byte(1).U16(7).Byte(0x80).U32(200).Byte(2).U16(1).Byte(1).U16(2).U16(3).Byte(2).U16(4);
  w.Byte(1).Byte(0x40).U16(1300).U16(1).U16(2).U16(3).U16(4).Byte(3).Byte(1);
  seeds.Add(w);
}
