/*
 * Checks the decoders for server command packets by building each packet byte by byte and
 * comparing what the decoder returns and fills in. Every decoder takes a pointer, a length and a
 * record, and returns the number of bytes it consumed or a negative code. In these cases -1 means
 * the 24-byte head is not all there, -2 means a field is cut or the length fits no form, and -3
 * means a checksum does not match. Helpers build the checksummed forms of commands 42 and 43 and
 * the length-prefixed blobs. With wraps each decoder so that one table can drive all of them.
 */
#include "comp/lib_format/cmd_decoders.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <functional>

#include "comp/core/core_test_util.h"
#include "comp/lib_format/cmd_fields.h"
#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;
using vexo::test::ServerHead;
using vexo::test::Str;

// Eight big-endian bytes, so every decoder that reads the nonce must give back 0x0102030405060708
// (see SessionInfoFields).
const Bytes kNonce = Be(0x0102030405060708ull, 8);

// Builds a 43-byte command 42: head (bytes 0-23), nonce (24-31), address (32-35), port (36-37),
// checksum (38-41) and the version byte (42).
Bytes Checked42(uint8_t version) {
  Bytes p = Cat(
      {ServerHead(2, 42), kNonce, {0xC0, 0xA8, 0x01, 0x02}, {0x1F, 0x90}, {0, 0, 0, 0}, {version}});
  // The XXH32 sum, with seed 0, covers byte 24 to the end while bytes 38-41 are still zero.
  const uint32_t sum = XXH32(p.data() + 24, p.size() - 24, 0);
  // Stores the sum big-endian: i = 0 puts bits 24-31 into byte 38, and i = 3 puts bits 0-7 into
  // byte 41.
  for (int i = 0; i < 4; ++i) p[38 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  return p;
}

// A session info 43 over `body` (the bytes after the checksum), with a
// checksum that matches unless `sum_delta` is given.
Bytes Info43(const Bytes& body, uint32_t sum_delta = 0) {
  // Unlike command 42, the checksum sits before the body and covers the body alone; a sum_delta of
  // 1 makes it off by one, which the decoder refuses with -3.
  const uint32_t sum = XXH32(body.data(), body.size(), 0) + sum_delta;
  // Layout is the 24-byte head, the 4-byte big-endian checksum, then the body, so an empty body
  // gives 28 bytes.
  return Cat({ServerHead(3, 43), Be(sum, 4), body});
}

// Prefixes b with its length as two bytes, low byte first: 10 bytes give {10, 0} and 0x0102 bytes
// give {0x02, 0x01}; sizes above 65535 would lose their high bits.
Bytes Blob(const Bytes& b) {
  return Cat({{static_cast<uint8_t>(b.size()), static_cast<uint8_t>(b.size() >> 8)}, b});
}

// Turns a decoder into a function of the packet alone that decodes into a fresh record on each
// call, so decoders with different record types share one case table and only their return values
// are compared.
template <typename Record>
std::function<int(const Bytes&)> With(int (*decode)(const uint8_t*, int, Record*)) {
  return [decode](const Bytes& p) {
    Record out;
    return decode(p.data(), static_cast<int>(p.size()), &out);
  };
}

TEST(CmdDecodersTest, AcceptsAndRefuses) {
  // The 38-byte form of command 42, with no checksum and no version byte.
  const Bytes bare42 = Cat({ServerHead(2, 42), kNonce, {0xC0, 0xA8, 0x01, 0x02}, {0x1F, 0x90}});
  Bytes bad42 = Checked42(67);
  // Flips a bit of the stored checksum (bytes 38-41), so the sum no longer matches.
  bad42[40] ^= 1;
  // Ten bytes: the 2-byte big-endian command 112 and eight more, the early reply that
  // SessionInfoFields reads back.
  const Bytes reply = Cat({Be(112, 2), {5, 20, 0, 1, 0, 2, 0, 3}});
  // 33 bytes: the head, two 4-byte values and one more byte; the cases below append an optional
  // 3-byte tail.
  const Bytes hb2 = Cat({ServerHead(2, 66), Be(1000, 4), Be(2000, 4), {13}});
  // The head and two 4-byte values make 32 bytes, to which the cases add whole or partial values.
  const Bytes meta = Cat({ServerHead(3, 704), Be(1, 4), Be(2, 4)});
  // 30 bytes: the head, the address and the port; each case appends its own token blob.
  const Bytes auth = Cat({ServerHead(2, 760), {0xC0, 0xA8, 0x01, 0x02}, {0x1F, 0x90}});
  const Bytes head = ServerHead(2, 44);

  // Each row pairs a decoder with a packet and its exact return. Command 42 has 38- and 43-byte
  // forms, so lengths between them are refused. "66 with 2 more bytes" still returns 33, leaving
  // the partial tail unconsumed. A 49-byte token is consumed whole (81 = 30 + 2 + 49) yet read as
  // empty.
  const struct {
    const char* name;
    std::function<int(const Bytes&)> decode;
    Bytes packet;
    int result;
  } cases[] = {
      {"42 of exactly 38 bytes", With(AVE::DecodeSessionInfoAddr), bare42, 38},
      {"42 of 40 bytes", With(AVE::DecodeSessionInfoAddr), Cat({bare42, {0, 0}}), -2},
      {"42 of 42 bytes", With(AVE::DecodeSessionInfoAddr), Cat({bare42, {0, 0, 0, 0}}), -2},
      {"42 with its checksum and version", With(AVE::DecodeSessionInfoAddr), Checked42(67), 43},
      {"42 with a wrong checksum", With(AVE::DecodeSessionInfoAddr), bad42, -3},
      {"42 cut in the port", With(AVE::DecodeSessionInfoAddr),
       Bytes(bare42.begin(), bare42.end() - 1), -2},
      {"43 whole", With(AVE::DecodeSessionInfo), Info43(Cat({kNonce, Blob(reply)})), 48},
      {"43 with an empty blob", With(AVE::DecodeSessionInfo), Info43(Cat({kNonce, {0, 0}})), 38},
      {"43 with its nonce cut", With(AVE::DecodeSessionInfo),
       Info43(Bytes(kNonce.begin(), kNonce.begin() + 5)), -2},
      {"43 without a blob", With(AVE::DecodeSessionInfo), Info43(kNonce), -2},
      {"43 with its blob cut", With(AVE::DecodeSessionInfo),
       Info43(Cat({kNonce, {10, 0}, {1, 2, 3}})), -2},
      {"43 with a wrong checksum", With(AVE::DecodeSessionInfo), Info43(Cat({kNonce, {0, 0}}), 1),
       -3},
      {"43 of 27 bytes", With(AVE::DecodeSessionInfo), Cat({ServerHead(3, 43), {0, 0, 0}}), -2},
      {"23 bytes", With(AVE::DecodeSessionInfo), Bytes(head.begin(), head.end() - 1), -1},
      {"44", With(AVE::DecodeSessionFailed), Cat({head, Be(7, 4)}), 28},
      {"44 without its code", With(AVE::DecodeSessionFailed), head, -2},
      {"66 without the delay", With(AVE::DecodeHeartBeat2), hb2, 33},
      {"66 with 2 more bytes", With(AVE::DecodeHeartBeat2), Cat({hb2, {0, 5}}), 33},
      {"66 with the delay", With(AVE::DecodeHeartBeat2), Cat({hb2, {0, 5, 9}}), 36},
      {"66 without the loss", With(AVE::DecodeHeartBeat2), Bytes(hb2.begin(), hb2.end() - 1), -2},
      {"103 with a reason", With(AVE::DecodeStreamDenied),
       Cat({ServerHead(2, 103), Be(1, 4), Blob(Str("full"))}), 34},
      {"113 without a reason", With(AVE::DecodeStreamDenied), Cat({ServerHead(2, 113), Be(1, 4)}),
       -2},
      {"604", With(AVE::DecodeStreamPropertyUpdate), Cat({ServerHead(3, 604), {1}}), 25},
      {"604 empty", With(AVE::DecodeStreamPropertyUpdate), ServerHead(3, 604), -2},
      {"701", With(AVE::DecodeSinkAbility), Cat({ServerHead(3, 701), {5, 20}}), 26},
      {"701 cut", With(AVE::DecodeSinkAbility), Cat({ServerHead(3, 701), {5}}), -2},
      {"704 of two values", With(AVE::DecodeMetadata), meta, 32},
      {"704 with one stray byte", With(AVE::DecodeMetadata), Cat({meta, {1}}), -2},
      {"704 with three stray bytes", With(AVE::DecodeMetadata), Cat({meta, {1, 2, 3}}), -2},
      {"704 of three values", With(AVE::DecodeMetadata), Cat({meta, Be(3, 4)}), 36},
      {"704 cut in the second", With(AVE::DecodeMetadata), Bytes(meta.begin(), meta.end() - 1), -2},
      {"760 with a 48-byte token", With(AVE::DecodeAuthRequest), Cat({auth, Blob(Bytes(48, 7))}),
       80},
      {"760 with a 49-byte token (read as empty)", With(AVE::DecodeAuthRequest),
       Cat({auth, Blob(Bytes(49, 7))}), 81},
      {"760 with its token cut", With(AVE::DecodeAuthRequest), Cat({auth, {4, 0, 1}}), -2},
      {"760 without a port", With(AVE::DecodeAuthRequest), Bytes(auth.begin(), auth.end() - 2), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.packet), c.result) << c.name;
}

// Reads back the decoded fields of command 42, then the early reply carried inside command 43,
// then the path taken by an oversize blob.
TEST(CmdDecodersTest, SessionInfoFields) {
  AVE::SessionInfoAddr addr;
  const Bytes bare = Cat({ServerHead(2, 42), kNonce, {0xC0, 0xA8, 0x01, 0x02}, {0x1F, 0x90}});
  ASSERT_EQ(AVE::DecodeSessionInfoAddr(bare.data(), static_cast<int>(bare.size()), &addr), 38);
  // Without a version byte, the 38-byte form reports 33.
  EXPECT_EQ(addr.server_version, 33);
  EXPECT_EQ(addr.nonce_echo, 0x0102030405060708ull);
  EXPECT_EQ(addr.external_ip, 0xC0A80102u);
  EXPECT_EQ(addr.external_port, 8080);
  // These three values come from the head that ServerHead builds, not from the payload.
  EXPECT_EQ(addr.packet.session_id, 0x105u);
  EXPECT_EQ(addr.packet.channel_id, 1);
  EXPECT_EQ(addr.cmd.request_id, 9u);
  const Bytes checked = Checked42(67);
  // Passing all 43 bytes selects the checked form, whose last byte replaces the default version.
  ASSERT_EQ(AVE::DecodeSessionInfoAddr(checked.data(), 43, &addr), 43);
  EXPECT_EQ(addr.server_version, 67);

  AVE::SessionInfo info;
  const Bytes reply = Cat({Be(112, 2), {5, 20, 0, 1, 0, 2, 0, 3}});
  const Bytes p = Info43(Cat({kNonce, Blob(reply)}));
  // Info43 over the nonce plus Blob(reply) is 24 + 4 + 8 + 12 = 48 bytes; here only a positive
  // result is required.
  ASSERT_GT(AVE::DecodeSessionInfo(p.data(), static_cast<int>(p.size()), &info), 0);
  // The length is the blob's little-endian prefix, 10, and early_reply holds those 10 bytes.
  ASSERT_EQ(info.early_reply_length, 10);
  AVE::EarlyReply early;
  // The command 112 is read big-endian, then 5 and 20 as the two abilities; the last two 2-byte
  // pairs give the mic value 2 and the speaker value 3.
  ASSERT_EQ(AVE::DecodeEarlyReply(info.early_reply, info.early_reply_length, &early), 10);
  EXPECT_EQ(early.command, 112);
  EXPECT_EQ(early.ability_a, 5);
  EXPECT_EQ(early.ability_b, 20);
  EXPECT_EQ(early.mic_value, 2);
  EXPECT_EQ(early.speaker_value, 3);
  const Bytes publish_begin = Be(102, 2);
  // Command 102 needs nothing after its 2 bytes, while 112 needs all 10, so 9 bytes of the 112
  // reply give -2.
  EXPECT_EQ(AVE::DecodeEarlyReply(publish_begin.data(), 2, &early), 2);
  EXPECT_EQ(AVE::DecodeEarlyReply(reply.data(), 9, &early), -2);

  // A blob longer than the 512 bytes kept is consumed and read as empty.
  vexo::test::EngineLogCapture log;
  log.Clear();  // lines of earlier tests
  // 24 + 4 + 8 + 2 + 600 = 638 bytes, all of which the decoder must report as consumed even though
  // it keeps none of the blob.
  const Bytes big = Info43(Cat({kNonce, Blob(Bytes(600, 1))}));
  EXPECT_EQ(AVE::DecodeSessionInfo(big.data(), static_cast<int>(big.size()), &info),
            static_cast<int>(big.size()));
  EXPECT_EQ(info.early_reply_length, 0);
  // The count is taken after the Clear above, so it reflects this decode alone.
  EXPECT_EQ(log.Count("DoDecodeField error -- buffer small"), 1);
}

// Runs command 750 payloads through DecodeStreamStatus, each starting from a given prior record;
// every case must consume the whole packet and leave the record as expected.
TEST(CmdDecodersTest, DeviceStatusBlocks) {
  using S = AVE::DeviceStatus;
  // In S, 0xFF marks a state the packet did not give. The first row shows what an empty payload
  // leaves. The last row starts from a filled record, so fields that the selector-2 block does not
  // set can be seen to keep their prior values.
  const struct {
    const char* name;
    Bytes payload;
    S prior;
    S expected;
  } cases[] = {
      {"nothing after the head", {}, S{}, S{0xFF, 0xFF, 0, 0, 0xFF, 0}},
      {"all on", {1, 0, 0, 0, 5, 6, 0, 7}, S{}, S{0, 0, 5, 6, 0, 7}},
      {"camera off, mic on", {1, 1, 0, 0, 6, 2}, S{}, S{1, 0, 0, 6, 2, 0}},
      {"values missing read 0xFF", {1, 0, 0, 0}, S{}, S{0, 0, 0xFF, 0xFF, 0xFF, 0}},
      {"another selector is read and ignored", {9, 0, 0, 0, 6, 1}, S{}, S{0xFF, 0, 0, 6, 1, 0}},
      {"one byte is not a pair: it is the speaker state", {0}, S{}, S{0xFF, 0xFF, 0, 0, 0, 0xFF}},
      {"stream status keeps the prior states",
       {2, 3},
       S{1, 0, 0, 4, 1, 0},
       S{1, 0, 0, 0xFF, 0xFF, 0}},
  };
  for (const auto& c : cases) {
    const Bytes p = Cat({ServerHead(3, 750), c.payload});
    AVE::DeviceStatusCmd out;
    // Seeds the record so that each case shows which fields the decoder overwrites.
    out.status = c.prior;
    // The head alone is 24 bytes, so the empty-payload case returns 24.
    ASSERT_EQ(AVE::DecodeStreamStatus(p.data(), static_cast<int>(p.size()), &out),
              static_cast<int>(p.size()))
        << c.name;
    EXPECT_EQ(out.status, c.expected) << c.name;
  }
  // Play begin starts from "not told" whatever the record held.
  const Bytes empty = ServerHead(2, 112);
  AVE::DeviceStatusCmd play;
  play.status = S{0, 0, 1, 1, 0, 1};
  // 24 is the head length: play begin has no payload to read.
  ASSERT_EQ(AVE::DecodePlayBegin(empty.data(), 24, &play), 24);
  // This is the same record an empty stream status payload gives, whatever the prior fields held.
  EXPECT_EQ(play.status, (S{0xFF, 0xFF, 0, 0, 0xFF, 0}));
}

// Builds a full command 21 and checks every field, then three damaged forms: a different magic, a
// cut token and a text longer than the packet.
TEST(CmdDecodersTest, ServerHello) {
  // 36 fixed bytes after the head: magic 8, token_e 8, token_d 4, token_b 4, nonce 8 and connect
  // time 4, all big-endian.
  const Bytes fixed = Cat({Be(AVE::kServerHelloMagic, 8), Be(0xE0E1E2E3E4E5E6E7ull, 8),
                           Be(0xD0D1D2D3, 4), Be(0xB0B1B2B3, 4), kNonce, Be(0x11223344, 4)});
  // Unlike Blob, this text length is big-endian ({0, 5}) and counts the trailing NUL after the
  // four characters.
  const Bytes text = Cat({{0, 5}, Str("srv1"), {0}});
  // Address bytes, then the port 0x1F90 = 8080 and the version byte 67.
  const Bytes tail = {0x0A, 0, 0, 1, 0x1F, 0x90, 67};
  AVE::ServerHello h;
  const Bytes full = Cat({ServerHead(3, 21), fixed, text, tail});
  ASSERT_EQ(AVE::DecodeServerHello(full.data(), static_cast<int>(full.size()), &h),
            static_cast<int>(full.size()));
  EXPECT_EQ(h.token_e, 0xE0E1E2E3E4E5E6E7ull);
  EXPECT_EQ(h.token_d, 0xD0D1D2D3u);
  EXPECT_EQ(h.token_b, 0xB0B1B2B3u);
  EXPECT_EQ(h.nonce_echo, 0x0102030405060708ull);
  EXPECT_EQ(h.connect_time_echo, 0x11223344u);
  EXPECT_STREQ(h.description, "srv1");
  EXPECT_EQ(h.external_ip, 0x0A000001u);
  EXPECT_EQ(h.external_port, 8080);
  EXPECT_EQ(h.server_version, 67);

  // Another magic: no address; a text without its NUL is cut at its last byte.
  Bytes other = Cat({ServerHead(3, 21), fixed, {0, 4}, Str("srv1"), tail});
  // Byte 24 is the first byte of the magic, so this changes it; the packet otherwise keeps the
  // 4-byte text with no NUL.
  other[24] = 0x01;
  AVE::ServerHello o;
  ASSERT_GT(AVE::DecodeServerHello(other.data(), static_cast<int>(other.size()), &o), 0);
  EXPECT_STREQ(o.description, "srv");
  EXPECT_EQ(o.external_ip, 0u);
  EXPECT_EQ(o.server_version, 0);

  // Cut inside the token: what is there is read, the rest stays 0.
  AVE::ServerHello cut;
  // 24 + 12 ends 4 bytes into token_e, so the 8-byte magic is read and the count stops at 32,
  // leaving token_e at 0.
  EXPECT_EQ(AVE::DecodeServerHello(full.data(), 24 + 12, &cut), 24 + 8);
  EXPECT_EQ(cut.magic, AVE::kServerHelloMagic);
  EXPECT_EQ(cut.token_e, 0u);
  // A text longer than the packet is not read, and no address follows.
  Bytes long_text = Cat({ServerHead(3, 21), fixed, {0, 50}, Str("srv1"), tail});
  AVE::ServerHello lt;
  AVE::DecodeServerHello(long_text.data(), static_cast<int>(long_text.size()), &lt);
  EXPECT_STREQ(lt.description, "");
  EXPECT_EQ(lt.external_port, 0);
}

// DecodeBlob reads a 2-byte little-endian length and that many bytes into dst. It writes the
// length through the last pointer and returns the bytes consumed, or -1.
TEST(CmdDecodersTest, BlobField) {
  vexo::test::EngineLogCapture log;
  log.Clear();  // lines of earlier tests
  // 0x0102 = 258 bytes fill a 258-byte capacity exactly and consume 260. A lone byte cannot hold
  // the length and still sets it to 0, while a cut body returns -1 and leaves the 99 in place.
  const struct {
    const char* name;
    Bytes bytes;
    int capacity;
    int result;
    int length;  // the destination length after the call (starting at 99)
  } cases[] = {
      {"empty blob", {0, 0}, 4, 2, 0},
      {"three bytes", {3, 0, 1, 2, 3, 9}, 4, 5, 3},
      {"length low byte first", Cat({{0x02, 0x01}, Bytes(0x0102, 1)}), 0x0102, 0x0104, 0x0102},
      {"one byte", {3}, 4, -1, 0},
      {"cut short: destination kept", {3, 0, 1}, 4, -1, 99},
      {"longer than the destination: consumed, empty", {5, 0, 1, 2, 3, 4, 5}, 4, 7, 0},
  };
  for (const auto& c : cases) {
    // Sized for the largest case, 0x0102 bytes, and zeroed on each pass.
    uint8_t dst[0x0102] = {};
    int length = 99;
    EXPECT_EQ(
        AVE::DecodeBlob(c.bytes.data(), static_cast<int>(c.bytes.size()), dst, c.capacity, &length),
        c.result)
        << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
  // Of the six cases only the oversize blob logs, and it logs once.
  EXPECT_EQ(log.Count("DoDecodeField error -- buffer small"), 1);
}

}  // namespace
