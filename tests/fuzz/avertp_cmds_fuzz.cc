// The avertp command decoders over arbitrary packets. Every decoder stays
// within the packet; the stream commands that clients also write (604, 701,
// 704, 750) encode back to what they decoded; blobs, texts and device status
// blocks written from fuzzed values read back.
#include <cstring>
#include <string>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/engine_log.h"
#include "comp/lib_format/cmd_decoders.h"
#include "comp/lib_format/cmd_encoders.h"
#include "comp/lib_format/cmd_fields.h"
#include "comp/lib_format/cmd_params.h"
#include "fuzz/fuzz_support.h"

namespace {

// Swallows engine log lines for each input; the fuzz entry installs it and removes it again before
// returning.
void Quiet(int, const char*) {}

// Applies the rules every decoder shares. A success consumes at least the command head and never
// more than the packet. kDecodeNoHead is allowed only for packets shorter than a head, while other
// negative results may come at any length. The result is passed back so callers can run extra
// checks on a positive value.
template <typename Record, typename Decode>
int Run(Decode decode, const uint8_t* p, int n, Record* out) {
  const int r = decode(p, n, out);
  FUZZ_CHECK(r <= n, "a decoder stays within the packet");
  FUZZ_CHECK(r >= AVE::kCmdHeadSize || r < 0, "success consumes the head");
  FUZZ_CHECK(r != AVE::kDecodeNoHead || n < AVE::kCmdHeadSize, "-1 only without a head");
  return r;
}

// Encodes into a 1200-byte stack buffer and requires at least a head, so any stream command
// rebuilt from decoded fields must fit there; the string holds exactly the bytes written.
std::string Encoded(AVE::CS::ICmdEnc& enc) {
  uint8_t buffer[1200];
  const int n = enc.Encode(buffer, sizeof(buffer));
  FUZZ_CHECK(n >= AVE::kCmdHeadSize, "a stream command fits in 1200 bytes");
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }

void DecodePackets(const std::string& packet) {
  const uint8_t* p = U8(packet);
  const int n = Len(packet);
  // The packet in hex is appended to the round-trip failure messages so a failure names its input.
  const std::string what = fuzz::Hex(packet);

  AVE::ServerHello hello;
  Run(AVE::DecodeServerHello, p, n, &hello);
  // This check does not depend on the decode result, so after any outcome the record's last
  // description byte must be a terminator.
  FUZZ_CHECK(hello.description[sizeof(hello.description) - 1] == '\0', "description ends");

  AVE::SessionInfoAddr addr;
  // When more than 38 bytes were consumed, the four bytes from offset 38 hold the checksum. With
  // them zeroed, summing everything after the 24-byte head must reproduce the decoded value.
  if (Run(AVE::DecodeSessionInfoAddr, p, n, &addr) > 38) {
    std::string zeroed = packet;
    std::memset(&zeroed[38], 0, 4);
    FUZZ_CHECK(AVE::CmdChecksum(U8(zeroed) + 24, zeroed.size() - 24) == addr.checksum,
               "an accepted 42 carries its checksum: " + what);
  }
  AVE::SessionInfo info;
  // The early reply is a blob inside the record. Its length must lie within the blob capacity, and
  // decoding it may consume no more than that length.
  if (Run(AVE::DecodeSessionInfo, p, n, &info) > 0) {
    FUZZ_CHECK(info.early_reply_length >= 0 && info.early_reply_length <= AVE::kCmdBlobCapacity,
               "early reply within its area");
    AVE::EarlyReply early;
    const int r = AVE::DecodeEarlyReply(info.early_reply, info.early_reply_length, &early);
    FUZZ_CHECK(r <= info.early_reply_length, "early reply within the blob");
  }
  AVE::SessionFailed failed;
  Run(AVE::DecodeSessionFailed, p, n, &failed);
  AVE::HeartBeat2 hb2;
  Run(AVE::DecodeHeartBeat2, p, n, &hb2);
  AVE::StreamDenied denied;
  // The reason length must fit its fixed area in the record.
  if (Run(AVE::DecodeStreamDenied, p, n, &denied) > 0) {
    FUZZ_CHECK(denied.reason_length >= 0 && denied.reason_length <= AVE::kCmdBlobCapacity,
               "reason within its area");
  }
  AVE::AuthRequest auth;
  // The token length must fit its own capacity, which is separate from the blob capacity.
  if (Run(AVE::DecodeAuthRequest, p, n, &auth) > 0) {
    FUZZ_CHECK(auth.token_length >= 0 && auth.token_length <= AVE::kAuthTokenCapacity,
               "token within its area");
  }
  AVE::DeviceStatusCmd play;
  Run(AVE::DecodePlayBegin, p, n, &play);

  // Commands that clients write too: what decodes encodes back the same.
  AVE::StreamPropertyUpdate property;
  // A client-written command that decodes is rebuilt from its decoded fields alone. Decoding the
  // rebuilt bytes must consume all of them and give the same fields, so packet bytes the record
  // does not keep may differ freely.
  if (Run(AVE::DecodeStreamPropertyUpdate, p, n, &property) > 0) {
    AVE::CCmdEncStreamPropertyUpdate enc(property.alignment);
    const std::string again = Encoded(enc);
    AVE::StreamPropertyUpdate back;
    FUZZ_CHECK(AVE::DecodeStreamPropertyUpdate(U8(again), Len(again), &back) == Len(again) &&
                   back.alignment == property.alignment,
               "604 round trip: " + what);
  }
  AVE::SinkAbility ability;
  if (Run(AVE::DecodeSinkAbility, p, n, &ability) > 0) {
    AVE::CCmdEncSinkAbility enc(ability.ability_a, ability.ability_b);
    const std::string again = Encoded(enc);
    AVE::SinkAbility back;
    FUZZ_CHECK(AVE::DecodeSinkAbility(U8(again), Len(again), &back) == Len(again) &&
                   back.ability_a == ability.ability_a && back.ability_b == ability.ability_b,
               "701 round trip: " + what);
  }
  AVE::Metadata meta;
  if (Run(AVE::DecodeMetadata, p, n, &meta) > 0) {
    AVE::CCmdEncMetadata enc(meta.value_1, meta.value_2, meta.value_3);
    const std::string again = Encoded(enc);
    AVE::Metadata back;
    // Here the rebuilt metadata must decode to exactly 36 consumed bytes, not just to its own
    // length.
    FUZZ_CHECK(AVE::DecodeMetadata(U8(again), Len(again), &back) == 36 &&
                   back.value_1 == meta.value_1 && back.value_2 == meta.value_2 &&
                   back.value_3 == meta.value_3,
               "704 round trip: " + what);
  }
  AVE::DeviceStatusCmd status;
  if (Run(AVE::DecodeStreamStatus, p, n, &status) > 0) {
    AVE::CCmdEncStreamStatus enc(status.status);
    const std::string again = Encoded(enc);
    AVE::DeviceStatusCmd back;
    // Because back starts out different from any decoded status, a field the decoder left unread
    // fails the comparison.
    back.status = AVE::DeviceStatus{1, 2, 3, 4, 5, 6};  // overwritten by both pairs
    FUZZ_CHECK(AVE::DecodeStreamStatus(U8(again), Len(again), &back) == Len(again) &&
                   back.status == status.status,
               "750 round trip: " + what);
  }
}

// Fields written from fuzzed values read back.
void WriteAndRead(fuzz::Reader& in) {
  uint8_t buffer[1200];
  // The blob length (up to 1099) and the writer capacity (up to 1199) are chosen separately, so
  // blobs that do not fit are common. An accepted blob must decode by consuming exactly the
  // written bytes, with the same length and content.
  const std::string blob = in.Bytes(in.U16() % 1100);
  AVE::CmdWriter w(buffer, static_cast<int>(in.U16() % 1200));
  if (w.Blob(U8(blob), Len(blob))) {
    uint8_t back[1200];
    int length = -1;
    FUZZ_CHECK(AVE::DecodeBlob(buffer, w.pos(), back, sizeof(back), &length) == w.pos() &&
                   length == Len(blob) && std::memcmp(back, blob.data(), blob.size()) == 0,
               "blob round trip");
  } else {
    FUZZ_CHECK(w.pos() == 0 && !w.ok(), "a refused blob writes nothing");
  }

  // States are limited to 0-2 while values take any byte.
  AVE::DeviceStatus s;
  s.camera_state = in.Byte() % 3;
  s.mic_state = in.Byte() % 3;
  s.speaker_state = in.Byte() % 3;
  s.camera_value = in.Byte();
  s.mic_value = in.Byte();
  s.speaker_value = in.Byte();
  AVE::CmdWriter ws(buffer, sizeof(buffer));
  FUZZ_CHECK(AVE::EncodeDeviceStatus(&ws, s), "status fits");
  AVE::CmdReader rs(buffer, ws.pos());
  AVE::DeviceStatus back;
  AVE::DecodeDeviceStatus(&rs, &back);
  // The expected record clears each value whose state is not 0, since a value only reads back for
  // state 0. For example, mic state 1 with value 6 must read back as state 1, value 0. The reader
  // must also be left with no bytes.
  if (s.camera_state != 0) s.camera_value = 0;
  if (s.mic_state != 0) s.mic_value = 0;
  if (s.speaker_state != 0) s.speaker_value = 0;
  FUZZ_CHECK(back == s && rs.left() == 0, "status round trip");

  // Play and publish parameters: whatever the texts and capacity, a result
  // is either refused or lies within the buffer.
  const std::string app = in.ShortText(), stream = in.ShortText(), query = in.ShortText();
  // Only app, stream and query come from the input; the other two texts stay empty.
  const AVE::CmdStreamTexts texts{app.c_str(), "", stream.c_str(), query.c_str(), ""};
  AVE::StreamPathEntry entries[40];
  for (auto& e : entries) e.extra_flag = in.Byte() & 1;
  // The path count is 0-39 of the 40 entries, so counts above 32 occur and must be refused with
  // -1.
  AVE::StreamPathInfo paths{entries, in.Byte() % 40, in.Byte(), "paths"};
  // The capacity is below 1200, so both encoders are sometimes given too little room; each must
  // return -1 or a positive length within capacity, never 0.
  const int capacity = in.U16() % 1200;
  const int play = AVE::CFmtCmdPlay::EncodeParams(buffer, capacity, texts, -1, 0, 0, &paths, 2);
  FUZZ_CHECK(play <= capacity, "play parameters within capacity");
  FUZZ_CHECK(play > 0 || play == -1, "play parameters written or refused");
  if (paths.count > 32) FUZZ_CHECK(play == -1, "more than 32 paths refused");
  const int publish = AVE::CFmtCmdPublish::EncodeParams(buffer, capacity, texts, -1, -1);
  FUZZ_CHECK(publish <= capacity && (publish > 0 || publish == -1), "publish parameters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  const uint8_t mode = in.Byte();
  // An odd first byte runs the field writers on the values that follow; an even one treats the
  // rest as one packet fed to every decoder.
  if ((mode & 1) != 0) {
    WriteAndRead(in);
  } else {
    const std::string packet = in.Rest();
    DecodePackets(packet);
  }
  AVE::SetLogCallback(nullptr);
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  uint8_t buffer[1200];
  // Packet seeds start with mode byte 0, so the fuzz entry sends them to the decoders.
  auto add_packet = [&](const uint8_t* p, int n) {
    Writer w;
    w.Byte(0).Bytes(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
    seeds.Add(w);
  };
  auto add = [&](AVE::CS::ICmdEnc& enc) {
    const int n = enc.Encode(buffer, sizeof(buffer));
    if (n > 0) add_packet(buffer, n);
  };
  // These seeds come from the client encoders, so the round-trip branches start from packets that
  // decode.
  AVE::CCmdEncStreamPropertyUpdate property(1);
  AVE::CCmdEncSinkAbility ability(5, 20);
  AVE::CCmdEncMetadata metadata(1, 2, 3);
  AVE::DeviceStatus status{0, 1, 7, 0, 0, 9};
  AVE::CCmdEncStreamStatus stream_status(status);
  add(property);
  add(ability);
  add(metadata);
  add(stream_status);

  // Server packets, head from the common writer and payload by hand.
  auto server = [&](uint32_t command, const std::string& payload, bool checksum_43) {
    AVE::EncodeCmdHead(buffer, sizeof(buffer), 2, command);
    std::memcpy(buffer + 24, payload.data(), payload.size());
    const int n = 24 + static_cast<int>(payload.size());
    if (checksum_43) {
      const uint32_t sum = AVE::CmdChecksum(buffer + 28, static_cast<size_t>(n - 28));
      for (int i = 0; i < 4; ++i) buffer[24 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
    }
    add_packet(buffer, n);
  };
  const std::string nonce("\1\2\3\4\5\6\7\x8", 8);
  server(21,
         std::string("\0sptreva", 8) + std::string(28, '\x11') + std::string("\0\5srv1\0", 7) +
             std::string("\x0a\0\0\1\x1f\x90\x43", 7),
         false);
  server(42, nonce + std::string("\xc0\xa8\1\2\x1f\x90", 6), false);
  server(43, std::string(4, '\0') + nonce + std::string("\x0a\0\0\x70\5\x14\0\1\0\2\0\3", 12),
         true);
  server(44, std::string("\0\0\0\7", 4), false);
  server(66, std::string(9, '\x01') + std::string("\0\5\x09", 3), false);
  server(103, std::string("\0\0\0\1\4\0full", 10), false);
  server(112, std::string("\1\0\0\0\5\6\0\7", 8), false);
  server(760, std::string("\xc0\xa8\1\2\x1f\x90\3\0abc", 11), false);

  // Mode 1 selects the writers, followed by a 3-byte blob, a writer capacity of 100, status states
  // 0, 1, 0 with values 5, 6, 7, and three short texts for the stream parameters.
  Writer fields;
  fields.Byte(1).U16(3).Bytes("abc").U16(100).Byte(0).Byte(1).Byte(0).Byte(5).Byte(6).Byte(7);
  fields.ShortText("live").ShortText("room/s").ShortText("q=1");
  seeds.Add(fields);
}
