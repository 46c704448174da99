// The link frame in its three head forms, its reader's checks, and the
// cutter that takes whole frames out of received bytes.
#include "kernel/modules/net-agent/link_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servers/accesshub/hub_wire.h"
#include "support/qc_capture_logger.h"

namespace {

using hubtest::Hex;
using hubtest::Unhex;

// Wraps AppendLinkFrame, which appends to out, so that a test gets back just the one frame.
std::string Frame(LinkFrameForm form, uint32_t stream, uint16_t command, uint8_t flags, uint8_t pad,
                  const std::string& body) {
  std::string out;
  AppendLinkFrame(form, stream, command, flags, pad, body, out);
  return out;
}

// Hand-written heads; the hub's own encoder must agree byte for byte.
TEST(LinkFrameTest, GoldenHeads) {
  struct {
    LinkFrameForm form;
    hubtest::HeadForm hub_form;
    const char* hex;
  } cases[] = {
      {LinkFrameForm::kAccessHub, hubtest::HeadForm::kAccessHub,
       "af00000c00000003"
       "010f"
       "616263"},
      {LinkFrameForm::kDispatch, hubtest::HeadForm::kDispatch,
       "af00000c00000003"
       "616263"},
      {LinkFrameForm::kMultiTcp, hubtest::HeadForm::kMultiTcp,
       "af00000c00000003"
       "01020304"
       "010f"
       "616263"},
  };
  // For each form, the agent's writer and the hub's encoder must give the same hex, and the reader
  // must recover the fields. The dispatch form carries no cipher flags or pad count, and only
  // multi-TCP carries a stream id, so the other forms read 0 in those fields.
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Frame(c.form, 0x01020304, 12, 1, 15, "abc")), c.hex);
    hubtest::HubFrame f;
    f.command = 12;
    f.stream = 0x01020304;
    f.flags = 1;
    f.pad = 15;
    f.body = "abc";
    EXPECT_EQ(Hex(hubtest::EncodeFrame(c.hub_form, f)), c.hex);

    LinkFrame parsed;
    std::string bytes = Unhex(c.hex);
    ASSERT_EQ(ParseLinkFrame(c.form, bytes, &parsed, nullptr), LinkFrameStatus::kOk);
    EXPECT_EQ(parsed.command, 12);
    EXPECT_EQ(parsed.body, "abc");
    bool dispatch = c.form == LinkFrameForm::kDispatch;
    EXPECT_EQ(parsed.cipher_flags, dispatch ? 0 : 1);
    EXPECT_EQ(parsed.pad_count, dispatch ? 0 : 15);
    EXPECT_EQ(parsed.stream_id, c.form == LinkFrameForm::kMultiTcp ? 0x01020304u : 0u);
  }
  // A big command and body length are big-endian; byte 1 is not examined.
  LinkFrame parsed;
  std::string big = Unhex(
      "af7fabcd00000000"
      "0000");
  ASSERT_EQ(ParseLinkFrame(LinkFrameForm::kAccessHub, big, &parsed, nullptr), LinkFrameStatus::kOk);
  EXPECT_EQ(parsed.command, 0xabcd);
  EXPECT_TRUE(parsed.body.empty());  // an empty body is a valid frame
}

TEST(LinkFrameTest, ReaderRefusals) {
  struct {
    LinkFrameForm form;
    const char* hex;
    LinkFrameStatus status;
    const char* log;
  } cases[] = {
      {LinkFrameForm::kAccessHub, "af00000c000000", LinkFrameStatus::kTooShort,
       "data len too short, size:7"},
      {LinkFrameForm::kAccessHub,
       "af00000c00000002"
       "0000"
       "61",
       LinkFrameStatus::kBadLength, "data len invalid, size:11, bodyLength:2, headLength:10"},
      {LinkFrameForm::kAccessHub,
       "ae00000c00000001"
       "0000"
       "61",
       LinkFrameStatus::kBadStart, "head data invalid, stx:ae"},
      {LinkFrameForm::kMultiTcp,
       "af00000c00000000"
       "000000",
       LinkFrameStatus::kTooShort, "head data too short, size:11"},
      {LinkFrameForm::kMultiTcp,
       "af00000c00000005"
       "00000001"
       "0000"
       "61",
       LinkFrameStatus::kBadLength,
       "stream data size invalid, size:15, bodyLength:5, headLength:14"},
      {LinkFrameForm::kMultiTcp,
       "0000000c00000000"
       "00000001"
       "0000",
       LinkFrameStatus::kBadStart, "head invalid, stx:0"},
      {LinkFrameForm::kDispatch, "af00000c000000", LinkFrameStatus::kTooShort,
       "data len too short, size:7"},
  };
  // Each bad input must give its own status and exactly one log line at level 3, under the module
  // name passed to the reader, with the exact text shown. Changing any of these messages fails the
  // table.
  for (const auto& c : cases) {
    vexo::test::QCCaptureLogger log;
    LinkFrame parsed;
    std::string bytes = Unhex(c.hex);
    EXPECT_EQ(ParseLinkFrame(c.form, bytes, &parsed, "QCTestLink"), c.status) << c.hex;
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.hex;
    EXPECT_EQ(lines[0].text, c.log);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].module, "QCTestLink");
  }
}

// Calls Next until it stops yielding frames and reports through last why it stopped, so a half
// frame (kNeedMore) can be told from a refusal. Each view is copied into a string before the next
// call.
std::vector<std::string> CutAll(LinkFrameCutter& cutter, LinkFrameCutter::Result* last) {
  std::vector<std::string> frames;
  std::string_view frame;
  while ((*last = cutter.Next(&frame)) == LinkFrameCutter::Result::kFrame) {
    frames.emplace_back(frame);
  }
  return frames;
}

TEST(LinkFrameCutterTest, GarbageFramesAndAHalfFrame) {
  const std::string f1 = Frame(LinkFrameForm::kMultiTcp, 1, 5, 0, 0, "first");
  const std::string f2 = Frame(LinkFrameForm::kMultiTcp, 2, 21, 1, 3, std::string(40, 'x'));
  const std::string f3 = Frame(LinkFrameForm::kMultiTcp, 3, 20, 0, 0, "");
  const std::string f4 = Frame(LinkFrameForm::kMultiTcp, 4, 5, 0, 0, "fourth body");
  // The garbage holds no 0xAF start byte, so the cutter drops all of it and counts it in
  // dropped_bytes.
  const std::string garbage = "\x01\x02garbage\x00\xff";
  // Only 9 bytes of f4 are added, short of even the 14-byte multi-TCP head, so the cutter must
  // keep them and answer kNeedMore.
  std::string bytes = garbage + f1 + f2 + f4.substr(0, 9);

  LinkFrameCutter cutter(LinkFrameForm::kMultiTcp);
  cutter.Append(bytes.data(), bytes.size());
  LinkFrameCutter::Result last;
  EXPECT_EQ(CutAll(cutter, &last), (std::vector<std::string>{f1, f2}));
  EXPECT_EQ(last, LinkFrameCutter::Result::kNeedMore);
  EXPECT_EQ(cutter.dropped_bytes(), garbage.size());

  // The tail completes the half frame; an empty-bodied frame follows.
  std::string tail = f4.substr(9) + f3;
  cutter.Append(tail.data(), tail.size());
  EXPECT_EQ(CutAll(cutter, &last), (std::vector<std::string>{f4, f3}));
  // After the tail is appended nothing stays buffered, so the cutter keeps no bytes of frames it
  // has already handed out.
  EXPECT_EQ(cutter.buffered(), 0u);

  // One byte at a time gives the same frames.
  LinkFrameCutter slow(LinkFrameForm::kMultiTcp);
  std::vector<std::string> frames;
  for (char c : bytes + tail) {
    slow.Append(&c, 1);
    for (auto& f : CutAll(slow, &last)) frames.push_back(f);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{f1, f2, f4, f3}));
}

TEST(LinkFrameCutterTest, BytesWithoutStartByteAreDropped) {
  LinkFrameCutter cutter(LinkFrameForm::kAccessHub);
  std::string junk(100, 'j');
  // With no start byte anywhere, all 100 bytes are discarded rather than kept waiting for more.
  cutter.Append(junk.data(), junk.size());
  LinkFrameCutter::Result last;
  EXPECT_TRUE(CutAll(cutter, &last).empty());
  EXPECT_EQ(cutter.buffered(), 0u);
  // A stray 0xAF in front: the frame after it is read with the body length
  // of the bytes following that stray start byte, which here is garbage
  // that declares more than the cap.
  std::string stray = "\xaf\xff\xff\xff\xff\xff\xff\xff\xff\xff";
  cutter.Append(stray.data(), stray.size());
  EXPECT_TRUE(CutAll(cutter, &last).empty());
  // The cutter reports kTooLong rather than kNeedMore, so an oversized declared length is refused
  // from the head alone instead of waiting for the body.
  EXPECT_EQ(last, LinkFrameCutter::Result::kTooLong);
}

TEST(LinkFrameCutterTest, DeclaredLengthAboveTheCap) {
  // The cap given here is inclusive: a 1024-byte body passes, while a head declaring 1025 is
  // refused. The frame cut before the refusal is still returned.
  LinkFrameCutter cutter(LinkFrameForm::kAccessHub, 1024);
  std::string ok = Frame(LinkFrameForm::kAccessHub, 0, 5, 0, 0, std::string(1024, 'a'));
  std::string head = Unhex(
      "af00000500000401"
      "0000");  // 1025 bytes declared
  std::string bytes = ok + head;
  cutter.Append(bytes.data(), bytes.size());
  LinkFrameCutter::Result last;
  EXPECT_EQ(CutAll(cutter, &last).size(), 1u);
  EXPECT_EQ(last, LinkFrameCutter::Result::kTooLong);
  // The default cap is a few MiB.
  EXPECT_LE(kLinkFrameMaxBody, 8u << 20);
  LinkFrameCutter dflt(LinkFrameForm::kAccessHub);
  // This head declares a length above the default cap and is refused with no body bytes supplied.
  std::string huge = Unhex(
      "af00000500500001"
      "0000");
  dflt.Append(huge.data(), huge.size());
  std::string_view frame;
  EXPECT_EQ(dflt.Next(&frame), LinkFrameCutter::Result::kTooLong);
}

TEST(LinkFrameCutterTest, TenThousandFramesInOneRead) {
  std::string bytes;
  // Stream ids run from 1 to 10000 and body sizes cycle from 1 to 7. For example, i = 8 gives
  // stream 9 and a 2-byte body. Each cut frame must reparse in order with the matching id and
  // size.
  for (uint32_t i = 0; i < 10000; ++i) {
    AppendLinkFrame(LinkFrameForm::kMultiTcp, i + 1, 5, 0, 0, std::string(1 + i % 7, 'b'), bytes);
  }
  LinkFrameCutter cutter(LinkFrameForm::kMultiTcp);
  cutter.Append(bytes.data(), bytes.size());
  std::string_view frame;
  uint32_t n = 0;
  while (cutter.Next(&frame) == LinkFrameCutter::Result::kFrame) {
    LinkFrame parsed;
    ASSERT_EQ(ParseLinkFrame(LinkFrameForm::kMultiTcp, frame, &parsed, nullptr),
              LinkFrameStatus::kOk);
    ASSERT_EQ(parsed.stream_id, n + 1);
    ASSERT_EQ(parsed.body.size(), 1 + n % 7);
    ++n;
  }
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(cutter.buffered(), 0u);
}

}  // namespace
