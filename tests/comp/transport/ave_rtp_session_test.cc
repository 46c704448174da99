// The avertp stream session over a fake transport on the manual clock: the
// test plays the transport's worker and the media server.
#include "comp/transport/ave_rtp_session.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/core/engine_clock.h"
#include "comp/core/engine_config.h"
#include "comp/lib_format/cmd_fields.h"
#include "comp/transport/cs_conn_test_util.h"
#include "support/runtime_test_util.h"

namespace {

using avertp_server::Writer;
using vexo::test::Bytes;
using vexo::test::FakeTransport;
using vexo::test::ReceivedBuffer;
using vexo::test::ServerCmd;
using vexo::test::U32At;
using vexo::test::U64At;

// Session id that every server command built after the hello carries, through Cmd and SessionInfo.
constexpr uint32_t kSessionId = 0x00ABCD;

// Remembers where it was sent, and reports the close from Stop as a real
// transport's worker does.
class RecordingTransport : public FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  // Keeps the host and port the session parsed from the URL so tests can check them, for example
  // port 8123 when the URL names none and 9000 for "media.test:9000"; a null host is stored as an
  // empty string.
  int SetServer(const char* host, int port) override {
    host_ = host != nullptr ? host : "";
    port_ = port;
    return FakeTransport::SetServer(host, port);
  }
  // Marks the transport running so that a later Stop has a close to report.
  int Start(const char* name) override {
    running = true;
    return FakeTransport::Start(name);
  }
  // Reports on_closed only while running, so a second Stop without a new Start reports nothing and
  // closed_ holds at most one entry per started transport.
  int Stop() override {
    if (running) {
      running = false;
      callbacks().on_closed.Call();
    }
    return 0;
  }
  std::string host_;
  int port_ = 0;
  bool running = false;
};

// One on_closed report: its code, the reason text ("(none)" for a null reason) and the reason
// length.
struct Closed {
  int code;
  std::string reason;
  int length;
};

// One on_device_status report, field for field, with the origin the session passed.
struct Status {
  uint8_t camera_state, mic_state, camera_value, mic_value, speaker_state, speaker_value;
  int origin;
};

class AveRtpSessionTest : public ::testing::Test {
 protected:
  // The log capture is cleared so that counts see only this test's lines; the destructor resets
  // rtp_hs_accelerate because CEngineConfig::Instance() is shared by the whole process and one
  // test turns it on.
  AveRtpSessionTest() { log_.Clear(); }
  ~AveRtpSessionTest() override { AVE::CEngineConfig::Instance()->SetConfig("rtp_hs_accelerate=false"); }

  // Replaces any earlier transport and session. transport_ is a raw pointer into the transport
  // that session_ owns, so it stays valid only while that session lives. Each callback gets `this`
  // as its context, recovered through Self, and records a string or struct so that tests can
  // compare whole sequences.
  void Make(const char* name) {
    auto transport = std::make_unique<RecordingTransport>(AVE::ClientConnKindFromName(name));
    transport_ = transport.get();
    session_ = std::make_unique<AVE::CAveRtpSession>(name, true, std::move(transport));
    AVE::AveRtpCallbacks cb;
    cb.on_ready = {this, [](void* t, const char*, int64_t) { Self(t)->Log("ready"); }};
    cb.on_publish_begin = {this, [](void* t, const char* url, int64_t user) {
                             Self(t)->Log("publish begin " + std::string(url) + " " +
                                          std::to_string(user));
                           }};
    cb.on_play_begin = {this, [](void* t, const char*, int64_t, uint8_t mic) {
                          Self(t)->Log("play begin " + std::to_string(mic));
                        }};
    // A null reason becomes "(none)", which is what the close cases without a denial expect.
    cb.on_closed = {this, [](void* t, const char*, int64_t, int code, const char* reason, int n) {
                      Self(t)->closed_.push_back({code, reason != nullptr ? reason : "(none)", n});
                    }};
    cb.on_command_failed = {this, [](void* t, const char*, int64_t) { Self(t)->Log("failed"); }};
    cb.on_heartbeat_trouble = {this,
                               [](void* t, const char*, int64_t) { Self(t)->Log("trouble"); }};
    cb.on_stream_begin = {this, [](void* t, const char*, int64_t) { Self(t)->Log("stream begin"); }};
    cb.on_stream_end = {this, [](void* t, const char*, int64_t) { Self(t)->Log("stream end"); }};
    cb.on_sink_ability = {this, [](void* t, uint8_t a, uint8_t b, const AVE::CmdHeader*) {
                            Self(t)->Log("ability " + std::to_string(a) + "," + std::to_string(b));
                          }};
    cb.on_device_status = {this, [](void* t, uint8_t cs, uint8_t ms, uint8_t cv, uint8_t mv,
                                    uint8_t ss, uint8_t sv, int origin) {
                             Self(t)->statuses_.push_back({cs, ms, cv, mv, ss, sv, origin});
                           }};
    cb.on_metadata = {this, [](void* t, uint32_t v1, uint32_t v2) {
                        Self(t)->Log("metadata " + std::to_string(v1) + "," + std::to_string(v2));
                      }};
    ASSERT_EQ(session_->Init(cb, 1000), 0);
  }
  static AveRtpSessionTest* Self(void* t) { return static_cast<AveRtpSessionTest*>(t); }
  void Log(const std::string& event) { events_.push_back(event); }

  // Hands a packet to the session as if the transport's worker had received it.
  void Deliver(const Bytes& packet) {
    ReceivedBuffer buffer(packet);
    transport_->callbacks().on_data.Call(buffer.get(), 0, 0);
  }
  // Reads the connect time (offset 32) and nonce (offset 36) from the latest client hello. It
  // returns zeros after the failed expectation so that an empty list is never indexed.
  std::pair<uint32_t, uint64_t> HelloValues() {
    auto hellos = transport_->Sent(AVE::kCmdClientHello);
    EXPECT_FALSE(hellos.empty());
    if (hellos.empty()) return {0, 0};
    return {U32At(hellos.back(), 32), U64At(hellos.back(), 36)};
  }
  // Connects and answers the hello; `version` 0 sends a hello without the
  // address tail.
  void Hello(uint8_t version) {
    transport_->callbacks().on_connected.Call();
    auto [ct, nonce] = HelloValues();
    nonce_ = nonce;
    Writer w;
    // The first U64 decides whether the address tail follows: kHelloTailMagic with a tail, 1
    // without. The nonce and connect time are echoed back because the connection only accepts a
    // hello that matches them.
    w.U64(version != 0 ? avertp_server::kHelloTailMagic : 1).U64(0x55).U32(0x66).U32(0x77);
    w.U64(nonce).U32(ct).Text("test server");
    if (version != 0) w.U32(0x7F000001).U16(5000).U8(version);
    Deliver(ServerCmd(AVE::kCmdServerHello, w.bytes()));
  }
  // Session info 42 (no early reply) or 43 with `early_reply`.
  void SessionInfo(const Bytes* early_reply = nullptr, uint32_t request_id = 1) {
    Writer w;
    uint32_t command = AVE::kCmdSessionInfoAddr;
    if (early_reply != nullptr) {
      command = AVE::kCmdSessionInfo;
      w.U32(0).U64(nonce_).Blob(*early_reply);
    } else {
      w.U64(nonce_).U32(0x0A000001).U16(4000);
    }
    Bytes p = ServerCmd(command, w.bytes(), kSessionId, 9, request_id);
    if (early_reply != nullptr) {
      // The 43 form carries an XXH32 over everything from byte 28, written high byte first into
      // bytes 24 to 27. For example, a sum of 0x01020304 puts 1, 2, 3, 4 there.
      const uint32_t sum = XXH32(p.data() + 28, p.size() - 28, 0);
      for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
    }
    Deliver(p);
  }
  // A version given in the hello stays: the session info is then a 43,
  // which announces none.
  void Up(uint8_t version = 0) {
    Hello(version);
    const Bytes none;
    SessionInfo(version != 0 ? &none : nullptr);
    ASSERT_EQ(session_->conn()->state(), AVE::CCSConn::kSessionUp);
  }
  // The request id orders server commands. Tests give a lower id than one already seen to make a
  // command count as older.
  Bytes Cmd(uint32_t command, const Bytes& payload, uint32_t request_id = 1) {
    return ServerCmd(command, payload, kSessionId, 9, request_id);
  }
  // Encodes through the library's own encoder into 64 bytes; the expectation fails if the status
  // does not fit.
  Bytes StatusPayload(const AVE::DeviceStatus& status) {
    uint8_t buffer[64];
    AVE::CmdWriter w(buffer, sizeof(buffer));
    EXPECT_TRUE(AVE::EncodeDeviceStatus(&w, status));
    return Bytes(buffer, buffer + w.pos());
  }
  // A denial payload with a U32 of 9 before the reason blob; DenialReasonIsCutToItsBuffer builds
  // malformed payloads by hand instead.
  Bytes Denied(const std::string& reason) {
    Writer w;
    w.U32(9).Blob(Bytes(reason.begin(), reason.end()));
    return w.bytes();
  }

  vexo::test::ScopedManualClock clock_;
  vexo::test::EngineLogCapture log_;
  RecordingTransport* transport_ = nullptr;
  std::unique_ptr<AVE::CAveRtpSession> session_;
  uint64_t nonce_ = 0;
  std::vector<std::string> events_;
  std::vector<Closed> closed_;
  std::vector<Status> statuses_;
};

// The session reports kStarting until the server's publish begin, then 0. A denial sets kDenied
// and asks the transport to close. The test then plays the worker by calling Stop, which yields
// code 105 with the reason and its length.
TEST_F(AveRtpSessionTest, PublishIsAnsweredByBeginThenDenied) {
  Make("sink");
  ASSERT_EQ(session_->StartPublish("avertp://media.test/live/room1?k=v", nullptr, 42), 0);
  EXPECT_EQ(transport_->host_, "media.test");
  EXPECT_EQ(transport_->port_, 8123);
  EXPECT_EQ(session_->result(), AVE::CAveRtpSession::kStarting);
  Up();
  const auto publishes = transport_->Sent(AVE::kCmdPublish);
  ASSERT_EQ(publishes.size(), 1u);
  uint8_t expected[256];
  AVE::CmdStreamTexts texts;
  texts.app = "live";
  texts.stream = "room1";
  texts.query = "k=v";
  const int n = AVE::CFmtCmdPublish::Encode(expected, sizeof(expected), texts, -1, -1);
  ASSERT_GT(n, 24);
  // The first 24 bytes are the packet header and are skipped; only the publish body must match the
  // encoder's output.
  EXPECT_EQ(Bytes(publishes[0].begin() + 24, publishes[0].end()),
            Bytes(expected + 24, expected + n));
  EXPECT_EQ(events_, (std::vector<std::string>{"ready"}));

  Deliver(Cmd(AVE::kCmdPublishBegin, {}));
  EXPECT_EQ(events_.back(), "publish begin avertp://media.test/live/room1?k=v 42");
  EXPECT_EQ(transport_->Sent(AVE::kCmdMetadata).size(), 1u);
  EXPECT_EQ(transport_->Sent(AVE::kCmdSinkAbility).size(), 1u);
  EXPECT_EQ(session_->result(), 0);

  // Request id 2 is newer than the publish begin's 1, so the denial is taken.
  Deliver(Cmd(AVE::kCmdPublishDenied, Denied("nope"), 2));
  EXPECT_EQ(session_->result(), AVE::CAveRtpSession::kDenied);
  EXPECT_EQ(transport_->closing, 1);
  EXPECT_EQ(log_.Count("[INFO] avertp: publish/play denied[nope]"), 1);
  transport_->Stop();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].code, 105);
  EXPECT_EQ(closed_[0].reason, "nope");
  EXPECT_EQ(closed_[0].length, 4);
}

// Close codes by state: 109 for a running session stopped by the transport, 0 when a second
// StartPlay replaces it, and 105 after a denial. Heartbeat trouble gives 106 when running but does
// not overwrite an earlier 105.
TEST_F(AveRtpSessionTest, CloseReportsTheSessionsState) {
  struct Case {
    const char* name;
    bool deny;
    bool restart;
    bool trouble;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"running", false, false, false, 109, "(none)"},
      {"restarting", false, true, false, 0, "(none)"},
      {"denied", true, false, false, 105, "nope"},
      {"heartbeat trouble after a denial keeps 105", true, false, true, 105, "nope"},
      {"heartbeat trouble while running", false, false, true, 106, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed_.clear();
    Make("src");
    ASSERT_EQ(session_->StartPlay("avertp://media.test:9000/live/s", "127.0.0.1", 1), 0);
    EXPECT_EQ(transport_->port_, 9000);
    EXPECT_EQ(transport_->host_, "127.0.0.1");
    Up();
    Deliver(Cmd(AVE::kCmdPlayBegin, StatusPayload({})));
    if (c.deny) Deliver(Cmd(AVE::kCmdPlayDenied, Denied("nope"), 2));
    if (c.trouble) {
      // Ticks the timers 100 ms at a time for up to 12 s until the session requests another close.
      // The closing count is already 1 after a denial and 0 otherwise.
      const uint32_t stop = AVE::TickCountMs() + 12000;
      while (AVE::TickDiff(stop, AVE::TickCountMs()) > 0 && transport_->closing == (c.deny ? 1 : 0)) {
        clock_.Advance(100);
        transport_->callbacks().timeout_provider.Call();
      }
    }
    // Restarting on the same session must itself produce the single close report.
    if (c.restart) {
      ASSERT_EQ(session_->StartPlay("avertp://media.test/live/s", nullptr, 1), 0);
    } else {
      transport_->Stop();
    }
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].code, c.code);
    EXPECT_EQ(closed_[0].reason, c.reason);
  }
}

// With rtp_hs_accelerate on, a server announcing 67 in its hello gets the publish request inside
// create session. The 43 reply then yields publish begin without any Publish being sent. Against
// 66 nothing rides along and Publish follows the 42 session info as usual.
TEST_F(AveRtpSessionTest, EarlyRequestRidesInCreateSessionOnlyWithANewServer) {
  AVE::CEngineConfig::Instance()->SetConfig("rtp_hs_accelerate=true");
  for (uint8_t version : {uint8_t{67}, uint8_t{66}}) {
    SCOPED_TRACE(version);
    events_.clear();
    Make("sink");
    ASSERT_EQ(session_->StartPublish("avertp://media.test/live/s", nullptr, 3), 0);
    Hello(version);
    const auto creates = transport_->Sent(AVE::kCmdCreateSession);
    ASSERT_EQ(creates.size(), 1u);
    uint8_t params[256];
    AVE::CmdStreamTexts texts;
    texts.app = "live";
    texts.stream = "s";
    const int n = AVE::CFmtCmdPublish::EncodeParams(params, sizeof(params), texts, -1, -1);
    Bytes early = {0x00, 0x65};
    early.insert(early.end(), params, params + n);
    const Bytes& create = creates[0];
    // The create session counts as carrying the blob if it is longer than the blob plus its
    // two-byte length, ends with the blob, and has the length's low byte just before it.
    const bool carried =
        create.size() > early.size() + 2 &&
        Bytes(create.end() - static_cast<long>(early.size()), create.end()) == early &&
        create[create.size() - early.size() - 2] == early.size();
    if (version == 67) {
      EXPECT_TRUE(carried);
      EXPECT_TRUE(session_->early_sent());
      const Bytes reply = {0x00, 0x66};
      SessionInfo(&reply);
      EXPECT_TRUE(transport_->Sent(AVE::kCmdPublish).empty());
      EXPECT_EQ(events_, (std::vector<std::string>{"ready", "publish begin avertp://media.test/live/s 3"}));
      EXPECT_EQ(log_.Count("[INFO] avertp: recv early publish begin"), 1);
    } else {
      EXPECT_FALSE(carried);
      EXPECT_FALSE(session_->early_sent());
      SessionInfo();
      EXPECT_EQ(transport_->Sent(AVE::kCmdPublish).size(), 1u);
    }
  }
}

// An old server (66) gets a RequestPoster before Play when a poster is wanted. A 67 server gets
// only Play, and its last byte is 1 whenever a poster is asked for and 2 otherwise.
TEST_F(AveRtpSessionTest, PlayerAsksForAPosterFromAnOldServer) {
  struct Case {
    uint8_t version;
    bool poster;
    std::vector<uint32_t> commands;
    uint8_t play_mode;
  };
  const Case cases[] = {
      {66, true, {AVE::kCmdRequestPoster, AVE::kCmdPlay}, 1},
      {67, true, {AVE::kCmdPlay}, 1},
      {66, false, {AVE::kCmdPlay}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.poster ? " poster" : ""));
    Make("src");
    session_->SetRequestPoster(c.poster);
    ASSERT_EQ(session_->StartPlay("avertp://media.test/live/s", nullptr, 0), 0);
    // Clears whatever StartPlay sent, so that only the handshake and what follows are scanned.
    transport_->sent.clear();
    Up(c.version);
    std::vector<uint32_t> commands;
    Bytes play;
    for (const Bytes& p : transport_->sent) {
      // The command number is the 24-bit value at offset 13 of each sent packet.
      const uint32_t command = vexo::test::U24At(p, 13);
      if (command == AVE::kCmdRequestPoster || command == AVE::kCmdPlay) commands.push_back(command);
      if (command == AVE::kCmdPlay) play = p;
    }
    EXPECT_EQ(commands, c.commands);
    ASSERT_FALSE(play.empty());
    EXPECT_EQ(play.back(), c.play_mode);
  }
}

// Device status is ordered by request id. The play begin with id 5, after id 7, still reaches
// on_play_begin with its mic state, but the stored status stays the id 7 one and only one status
// report is made. A stream status with id 6 is reported with origin 1 and the stored camera and
// mic values 3 and 4, yet not stored. Id 8 replaces it.
TEST_F(AveRtpSessionTest, OlderDeviceStatusIsNotStored) {
  Make("src");
  ASSERT_EQ(session_->StartPlay("avertp://media.test/live/s", nullptr, 0), 0);
  Up();
  AVE::DeviceStatus seven;
  seven.camera_state = 0;
  seven.camera_value = 3;
  seven.mic_state = 0;
  seven.mic_value = 4;
  seven.speaker_state = 0;
  seven.speaker_value = 5;
  AVE::DeviceStatus five;
  five.mic_state = 1;
  Deliver(Cmd(AVE::kCmdPlayBegin, StatusPayload(seven), 7));
  Deliver(Cmd(AVE::kCmdPlayBegin, StatusPayload(five), 5));
  EXPECT_EQ(events_, (std::vector<std::string>{"ready", "play begin 0", "play begin 1"}));
  EXPECT_EQ(session_->device_status(), seven);
  ASSERT_EQ(statuses_.size(), 1u);
  EXPECT_EQ(statuses_[0].origin, 0);

  AVE::DeviceStatus six;
  six.camera_state = 1;
  Deliver(Cmd(AVE::kCmdStreamStatus, StatusPayload(six), 6));
  ASSERT_EQ(statuses_.size(), 2u);
  EXPECT_EQ(statuses_[1].origin, 1);
  EXPECT_EQ(statuses_[1].camera_value, 3);
  EXPECT_EQ(statuses_[1].mic_value, 4);
  EXPECT_EQ(session_->device_status(), seven);

  Deliver(Cmd(AVE::kCmdStreamStatus, StatusPayload(six), 8));  // newer: taken
  EXPECT_EQ(session_->device_status().camera_state, 1);
  EXPECT_EQ(statuses_.back().camera_state, 1);
}

// Each stream command reaches its callback in delivery order. The metadata with id 3 after id 4 is
// dropped, so only 11,12 appears.
TEST_F(AveRtpSessionTest, StreamCommandsReachTheOwner) {
  Make("src");
  ASSERT_EQ(session_->StartPlay("avertp://media.test/live/s", nullptr, 0), 0);
  Up();
  Writer meta;
  meta.U32(11).U32(12);
  Writer old_meta;
  old_meta.U32(21).U32(22);
  Deliver(Cmd(AVE::kCmdStreamBegin, {}, 2));
  Deliver(Cmd(AVE::kCmdMetadata, meta.bytes(), 4));
  Deliver(Cmd(AVE::kCmdMetadata, old_meta.bytes(), 3));  // older: refused
  Deliver(Cmd(AVE::kCmdSinkAbility, {5, 20}, 5));
  Deliver(Cmd(AVE::kCmdStreamEnd, {}, 6));
  EXPECT_EQ(events_, (std::vector<std::string>{"ready", "stream begin", "metadata 11,12",
                                               "ability 5,20", "stream end"}));
}

// A URL without app and stream, or no URL at all, fails with -1 before anything is sent.
TEST_F(AveRtpSessionTest, MalformedUrlIsRefused) {
  Make("sink");
  EXPECT_EQ(session_->StartPublish("avertp://media.test/", nullptr, 0), -1);
  EXPECT_EQ(session_->StartPublish(nullptr, nullptr, 0), -1);
  EXPECT_TRUE(transport_->sent.empty());
}

// How the reason blob is read. A payload shorter than the code leaves length 512 and no text. A
// lone length byte gives length 0, and a 600-byte reason gives 0. A length of 10 (low byte first)
// with one byte behind it gives 512 and no text. Exactly 512 bytes keeps 511 of them. The close
// report carries the same text.
TEST_F(AveRtpSessionTest, DenialReasonIsCutToItsBuffer) {
  struct Case {
    const char* name;
    Bytes payload;
    int length;
    std::string text;
  };
  Writer long_blob;
  long_blob.U32(1).Blob(Bytes(600, 'x'));
  Writer full;
  full.U32(1).Blob(Bytes(512, 'y'));
  Writer cut;
  cut.U32(1).U8(10).U8(0).U8('a');
  const Case cases[] = {
      {"no code", {0, 0}, 512, ""},
      {"no length", {0, 0, 0, 1, 7}, 0, ""},
      {"longer than the buffer", long_blob.bytes(), 0, ""},
      {"cut short", cut.bytes(), 512, ""},
      {"exactly 512 bytes", full.bytes(), 512, std::string(511, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closed_.clear();
    Make("src");
    ASSERT_EQ(session_->StartPlay("avertp://media.test/live/s", nullptr, 0), 0);
    Up();
    Deliver(Cmd(AVE::kCmdPlayDenied, c.payload, 2));
    EXPECT_EQ(session_->deny_reason_length(), c.length);
    EXPECT_EQ(std::string(session_->deny_reason()), c.text);
    transport_->Stop();
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].reason, c.text);
  }
}

}  // namespace
