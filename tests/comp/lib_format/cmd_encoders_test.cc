/*
 * Checks the command encoders against byte-exact golden packets, against their smallest accepted
 * buffer sizes, and by round trips through the decoders. Each encoder is built from its field
 * values and written through the ICmdEnc Encode call into a buffer of a given capacity. The local
 * Encode helper turns a negative return into an empty result. The play and publish parameter
 * writers are also called directly, to check the path list layout and that each refusal logs
 * exactly one runtime-assert error line.
 */
#include "comp/lib_format/cmd_encoders.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <functional>
#include <memory>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_wire.h"
#include "comp/lib_format/cmd_decoders.h"
#include "comp/lib_format/fmt_test_util.h"

namespace {

using vexo::test::Be;
using vexo::test::Bytes;
using vexo::test::Cat;
using vexo::test::Hex;
using vexo::test::Str;

// The head of a packet this system writes: nothing stamped yet.
Bytes ClientHead(uint8_t flags, uint32_t command) {
  // Bytes 0-11 begin 0x10 0x21 and are then zero; byte 12 holds the flags, bytes 13-15 the command
  // big-endian and bytes 16-23 a fixed tail, 24 bytes in all.
  return Cat({Bytes{0x10, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
              {flags},
              Be(command, 3),
              {0, 0, 0, 0, 0x27, 0x10, 0x00, 0x08}});
}

Bytes Encode(AVE::CS::ICmdEnc& enc, int capacity = 1200) {
  // At least one byte, so data() is a valid pointer when a case passes a capacity of 0 or less;
  // the encoder still sees the capacity given.
  Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 1));
  const int n = enc.Encode(buffer.data(), capacity);
  // A refusal becomes an empty vector, which MinimumCapacities checks for; a zero return would
  // also give an empty vector.
  if (n < 0) return Bytes();
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// Publish and play write each text as a 2-byte big-endian length that counts the NUL, then the
// characters and the NUL, so an empty text is {0, 1, 0}; an option of -1 goes out as the byte
// 0xFF.
TEST(CmdEncodersTest, GoldenPackets) {
  AVE::CCmdEncClientHello hello(0x11223344, 0x0102030405060708ull);
  AVE::CCmdEncCloseSession bye(0xA0B0C0D0, 0, "bye");
  AVE::CCmdEncSessionHeartBeat1 hb1(0x00000100, 0, 0, 1);
  AVE::CCmdEncSessionHeartBeat3 hb3(0x10, 0x20, 0x30, 13);
  AVE::CCmdEncSinkAbility ability(5, 20);
  AVE::CCmdEncRequestPoster poster(1);
  AVE::CCmdEncMetadata metadata(1, 2, 0xFFFFFFFF);
  AVE::CCmdEncStreamPropertyUpdate property(1);
  AVE::CCmdEncActiveVideoPlay video(3, 4);
  AVE::CCmdEncActiveAudioPlay audio(1);
  AVE::DeviceStatus camera_off_mic_on;
  camera_off_mic_on.camera_state = 1;
  camera_off_mic_on.camera_value = 0x77;  // not carried: the camera is off
  camera_off_mic_on.mic_state = 0;
  camera_off_mic_on.mic_value = 0x42;
  camera_off_mic_on.speaker_state = 0;
  camera_off_mic_on.speaker_value = 9;
  AVE::CCmdEncStreamStatus status(camera_off_mic_on);
  AVE::CmdStreamTexts texts{"live", "", "room1/s2", "token=abc", ""};
  // Ends in the two option bytes {0xFF, 2}.
  AVE::CCmdEncPublish publish(texts, -1, 2);
  // After 0xFF come the 0 option as one byte, a 4-byte 0, the path count 0 (no path info) and the
  // final 2.
  AVE::CCmdEncPlay play(texts, -1, 0, 0, nullptr, 2);

  // Client hello is the head, an 8-byte constant, the 4-byte connect time, the 8-byte nonce, the
  // name as a 10-byte text with its NUL, and the version byte 67. Close session puts the 4-byte id
  // and four zero bytes before its reason.
  const struct {
    const char* name;
    AVE::CS::ICmdEnc* enc;
    Bytes expected;
  } cases[] = {
      {"client hello", &hello,
       Cat({ClientHead(2, 11),
            {0x00, 0x63, 0x70, 0x74, 0x72, 0x65, 0x76, 0x61},
            {0x11, 0x22, 0x33, 0x44},
            {1, 2, 3, 4, 5, 6, 7, 8},
            {0x00, 0x0A},
            Str("cs-client"),
            {0x00, 67}})},
      {"close session", &bye,
       Cat({ClientHead(2, 88),
            {0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0},
            {0x00, 0x04, 'b', 'y', 'e', 0}})},
      {"heartbeat 1", &hb1, Cat({ClientHead(2, 55), {0, 0, 1, 0, 0, 0, 0, 1}})},
      {"heartbeat 3", &hb3,
       Cat({ClientHead(2, 77), {0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 13}})},
      {"sink ability", &ability, Cat({ClientHead(3, 701), {5, 20}})},
      {"request poster", &poster, Cat({ClientHead(3, 703), {1}})},
      {"metadata", &metadata,
       Cat({ClientHead(3, 704), {0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"stream property update", &property, Cat({ClientHead(3, 604), {1}})},
      {"activate video play", &video, Cat({ClientHead(3, 751), {3, 4}})},
      {"activate audio play", &audio, Cat({ClientHead(3, 752), {1}})},
      {"stream status: camera off, mic on: the mic value only", &status,
       Cat({ClientHead(3, 750), {1, 1, 0, 0, 0x42, 0, 9}})},
      {"publish", &publish,
       Cat({ClientHead(3, 101),
            {0, 5},
            Str("live"),
            {0},
            {0, 1, 0},
            {0, 9},
            Str("room1/s2"),
            {0},
            {0, 10},
            Str("token=abc"),
            {0},
            {0, 1, 0},
            {0xFF, 2}})},
      {"play, no paths", &play,
       Cat({ClientHead(3, 111),
            {0, 5},
            Str("live"),
            {0},
            {0, 1, 0},
            {0, 9},
            Str("room1/s2"),
            {0},
            {0, 10},
            Str("token=abc"),
            {0},
            {0, 1, 0},
            {0xFF, 0, 0, 0, 0, 0, 0, 2}})},
  };
  for (const auto& c : cases) {
    const Bytes got = Encode(*c.enc);
    EXPECT_EQ(Hex(got), Hex(c.expected)) << c.name;
  }
  // 57 = 24 head + 8 + 4 + 8 + 2-byte length + 9 characters + NUL + version byte.
  EXPECT_EQ(Encode(hello).size(), 57u);
  // 38 = 24 + 4 + 4 + 2-byte length + 3 characters + NUL.
  EXPECT_EQ(Encode(bye).size(), 38u);
}

// For each encoder, a capacity of exactly its packet size must be enough, one byte less must be
// refused, and 10 bytes, less than the 24-byte head, must be refused too.
TEST(CmdEncodersTest, MinimumCapacities) {
  AVE::CCmdEncClientHello hello(1, 2);
  AVE::CCmdEncCloseSession bye(1, 0, "bye");
  AVE::CCmdEncSessionHeartBeat1 hb1(1, 0, 0, 0);
  AVE::CCmdEncSessionHeartBeat3 hb3(1, 2, 3, 4);
  AVE::CCmdEncMetadata metadata(0, 0, 0);
  AVE::CCmdEncRequestPoster poster(1);
  AVE::CCmdEncSinkAbility ability(5, 20);
  // Hello and close vary with their texts: 9 name characters + 48 = 57, and 3 reason characters +
  // 35 = 38. The rest are the head plus fixed fields, such as 32 = 24 + 8 for heartbeat 1.
  const struct {
    const char* name;
    AVE::CS::ICmdEnc* enc;
    int minimum;
  } cases[] = {
      {"client hello: name + 48", &hello, 9 + 48},
      {"close: reason + 35", &bye, 3 + 35},
      {"heartbeat 1", &hb1, 32},
      {"heartbeat 3", &hb3, 37},
      {"metadata", &metadata, 36},
      {"request poster", &poster, 25},
      {"sink ability", &ability, 26},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(*c.enc, c.minimum).size(), static_cast<size_t>(c.minimum)) << c.name;
    EXPECT_TRUE(Encode(*c.enc, c.minimum - 1).empty()) << c.name;
    EXPECT_TRUE(Encode(*c.enc, 10).empty()) << c.name << ": not even the head fits";
  }
}

// A 258-byte key puts 0x0102 in the length, so the byte order shows: the low byte 0x02 comes
// first.
TEST(CmdEncodersTest, BlobLengthIsLittleEndian) {
  Bytes key(0x0102, 0xAB);
  AVE::CreateSessionArgs args;
  args.public_key = key.data();
  args.public_key_length = static_cast<int>(key.size());
  AVE::CCmdEncCreateSession create(args);
  const Bytes got = Encode(create);
  // 82 bytes come before the key blob, then its 2-byte length and 258 bytes, then the 2-byte
  // length of the empty early request.
  ASSERT_EQ(got.size(), 82u + 2 + 0x0102 + 2);
  EXPECT_EQ(got[82], 0x02);
  EXPECT_EQ(got[83], 0x01);
  EXPECT_EQ(got[84], 0xAB);
  EXPECT_EQ(got[got.size() - 2], 0x00) << "empty early request";
  EXPECT_EQ(got[got.size() - 1], 0x00);
}

// Compares a create session packet with its expected layout while ignoring the checksum bytes,
// then checks the checksum on its own.
TEST(CmdEncodersTest, CreateSessionLayoutAndChecksum) {
  const Bytes key = {0xC1, 0xC2, 0xC3};
  const Bytes early = Cat({Be(111, 2), {0, 1, 0}});
  AVE::CreateSessionArgs args;
  args.connect_time = 0x0A0B0C0D;
  args.token_d = 0x11111111;
  args.nonce = 0x2222222233333333ull;
  args.token_e = 0x4444444455555555ull;
  args.token_b = 0x66666666;
  args.random_1 = 0x77777777;
  args.random_2 = 0x88888888;
  args.client_protocol_version = 3;
  args.public_key = key.data();
  args.public_key_length = 3;
  args.early_request = early.data();
  args.early_request_length = static_cast<int>(early.size());
  AVE::CCmdEncCreateSession create(args);
  const Bytes got = Encode(create);

  // The fixed fields run from the head to byte 75, where the 10-byte name text ends. The connect
  // time is followed by four zero bytes. Bytes 80-81 hold 67 and the client protocol version,
  // followed by the key and early request blobs with little-endian lengths.
  const Bytes expected_without_checksum =
      Cat({ClientHead(2, 32),
           {0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11},
           Be(0x2222222233333333ull, 8),
           Be(0x4444444455555555ull, 8),
           {0x66, 0x66, 0x66, 0x66, 0x77, 0x77, 0x77, 0x77, 0x88, 0x88, 0x88, 0x88},
           {0x00, 0x0A},
           Str("cs-client"),
           {0x00},
           {0, 0, 0, 0},  // checksum, bytes 76-79
           {67, 3},
           {3, 0, 0xC1, 0xC2, 0xC3},
           {5, 0},
           early});
  ASSERT_EQ(got.size(), expected_without_checksum.size());
  Bytes zeroed = got;
  // Zeroes bytes 76-79 in the copy so the rest can be compared byte for byte.
  for (int i = 76; i < 80; ++i) zeroed[i] = 0;
  EXPECT_EQ(Hex(zeroed), Hex(expected_without_checksum));
  // XXH32 with seed 0 from byte 24 to the end, computed while the checksum field is zero, as
  // Checked42 does in the decoder tests.
  const uint32_t checksum =
      XXH32(expected_without_checksum.data() + 24, expected_without_checksum.size() - 24, 0);
  EXPECT_EQ(AVE::wire::GetU32(got.data() + 76), checksum);

  // Any payload byte changes it.
  for (size_t at : {size_t{24}, size_t{60}, got.size() - 1}) {
    Bytes changed = expected_without_checksum;
    changed[at] ^= 1;
    EXPECT_NE(XXH32(changed.data() + 24, changed.size() - 24, 0), checksum) << at;
  }
  // And nothing fits in less than the whole.
  EXPECT_TRUE(Encode(create, static_cast<int>(got.size()) - 1).empty());
}

// Calls the play parameter writer directly with two path entries and checks the bytes, then checks
// each case it must refuse with -1 and a single error log line.
TEST(CmdEncodersTest, PlayPathsAndTheirLimits) {
  vexo::test::EngineLogCapture log;
  log.Clear();  // lines of earlier tests
  AVE::StreamPathEntry entries[33];
  entries[0] = {0x01020304, 0x0506, 0x0708, 0, 0};
  entries[1] = {0x0A0B0C0D, 1, 2, 1, 0xDEADBEEF};
  // Two entries, the byte 0x5A and the text "p"; the refusals below change the count.
  AVE::StreamPathInfo paths{entries, 2, 0x5A, "p"};
  AVE::CmdStreamTexts texts{"a", "", "s", "", ""};
  uint8_t buffer[1200];
  // After the texts, -1 and 0 go out as single bytes and 7 as four bytes, followed by the paths
  // and the final 1.
  const int n = AVE::CFmtCmdPlay::EncodeParams(buffer, sizeof(buffer), texts, -1, 0, 7, &paths, 1);
  // After the 17 text bytes come 0xFF, 0, the 4-byte 7 and the path count 2, then the text "p" and
  // 0x5A. Each entry is led by its own total length, counting that byte. Entry 0, whose last two
  // fields are 0, takes 11 bytes with no trailing value; entry 1 adds its 4-byte last value for
  // 15.
  const Bytes expected =
      Cat({{0, 2, 'a', 0},
           {0, 1, 0},
           {0, 2, 's', 0},
           {0, 1, 0},
           {0, 1, 0},
           {0xFF, 0, 0, 0, 0, 7, 2},
           {0, 2, 'p', 0, 0x5A},
           {11, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0},
           {15, 0x0A, 0x0B, 0x0C, 0x0D, 0, 1, 0, 2, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF},
           {1}});
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_EQ(Hex(Bytes(buffer, buffer + n)), Hex(expected));
  // A successful write logs no runtime-assert line.
  EXPECT_EQ(log.Count("[ASSERT_RT]"), 0);

  // The refusals are 33 entries; a capacity of 20, which the 17 text bytes plus four more exceed;
  // and capacities 2 or 1 bytes short of the full packet, which cut entry 1 or the final play mode
  // byte.
  const struct {
    const char* name;
    int count;
    int capacity;
  } refused[] = {
      {"33 paths", 33, 1200},
      {"below the texts (17 bytes) and 4 bytes", 0, 20},
      {"a path entry cut", 2, static_cast<int>(expected.size()) - 2},
      {"play mode cut", 2, static_cast<int>(expected.size()) - 1},
  };
  for (const auto& c : refused) {
    log.Clear();
    // The count is written into the shared paths before each call, so the 33-entry case reads all
    // 33 slots of entries.
    paths.count = c.count;
    EXPECT_EQ(AVE::CFmtCmdPlay::EncodeParams(buffer, c.capacity, texts, -1, 0, 7, &paths, 1), -1)
        << c.name;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, AVE::kLogError);
    // rfind at position 0 checks that the text starts with this prefix.
    EXPECT_EQ(lines[0].text.rfind("[ASSERT_RT] [lib_format/fmt-cmds @:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("EncodeParams"), std::string::npos) << lines[0].text;
  }
  log.Clear();
  // Publish: the five texts (17 bytes here) and two option bytes.
  EXPECT_EQ(AVE::CFmtCmdPublish::EncodeParams(buffer, 18, texts, -1, -1), -1);
  EXPECT_EQ(log.Count("[ASSERT_RT] [lib_format/fmt-cmds @:"), 1);
  EXPECT_EQ(AVE::CFmtCmdPublish::EncodeParams(buffer, 19, texts, -1, -1), 19);
}

TEST(CmdEncodersTest, StreamCommandsDecodeAsWritten) {
  // Commands one client writes and another decodes: every device status the
  // encoder can write reads back, with the values of switched-off devices 0.
  for (int camera : {0, 1, 0xFF}) {
    for (int mic : {0, 2}) {
      for (int speaker : {0, 1}) {
        AVE::DeviceStatus s;
        s.camera_state = static_cast<uint8_t>(camera);
        s.camera_value = 11;
        s.mic_state = static_cast<uint8_t>(mic);
        s.mic_value = 22;
        s.speaker_state = static_cast<uint8_t>(speaker);
        s.speaker_value = 33;
        AVE::CCmdEncStreamStatus enc(s);
        const Bytes packet = Encode(enc);
        AVE::DeviceStatusCmd out;
        ASSERT_EQ(AVE::DecodeStreamStatus(packet.data(), static_cast<int>(packet.size()), &out),
                  static_cast<int>(packet.size()));
        AVE::DeviceStatus expected = s;
        // Only a state of 0 keeps its value; states 1, 2 and 0xFF all expect 0.
        if (camera != 0) expected.camera_value = 0;
        if (mic != 0) expected.mic_value = 0;
        if (speaker != 0) expected.speaker_value = 0;
        EXPECT_EQ(out.status, expected) << camera << " " << mic << " " << speaker;
        // Command 750 with flags 3, as in ClientHead(3, 750) of the golden status packet.
        EXPECT_EQ(out.cmd.command, 750u);
        EXPECT_EQ(out.cmd.flags, 3);
      }
    }
  }
}

}  // namespace
