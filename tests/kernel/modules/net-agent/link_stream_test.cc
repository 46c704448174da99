// The link stream's framing hand-off and cipher, checked against the
// openssl command line and against the fake access hub's own cipher code.
#include "kernel/modules/net-agent/link_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/link_stub.h"
#include "servers/accesshub/access_hub_core.h"
#include "servers/accesshub/hub_wire.h"
#include "support/qc_capture_logger.h"

namespace {

using hubtest::Hex;
using hubtest::Md5;

// A link that records what its streams hand it.
class FakeLink : public QCLinkStub {
 public:
  // One recorded SendStreamData call, kept with all five arguments so tests can check the stream
  // id, flags, pad count and bytes that a stream produced.
  struct Sent {
    uint32_t stream;
    uint16_t command;
    std::string data;
    uint8_t flags;
    uint8_t pad;
  };
  // The call is recorded before `accept` is returned, so a send the link refuses still shows up in
  // `sent`; SendRefusals relies on this to read the refused ciphertext.
  bool SendStreamData(uint32_t stream, uint16_t command, const std::string& data, uint8_t flags,
                      uint8_t pad) override {
    sent.push_back({stream, command, data, flags, pad});
    return accept;
  }
  // The link-side operations each append a text line to `calls`, with ids in decimal and bodies in
  // hex; for example, the body "cfg" becomes "config 5 636667".
  void CloseStream(uint32_t id) override { calls.push_back("close " + std::to_string(id)); }
  void RecycleStream(uint32_t id) override { calls.push_back("recycle " + std::to_string(id)); }
  void RecvLinkCloseStreamData(uint32_t id, const std::string& body) override {
    calls.push_back("linkclose " + std::to_string(id) + " " + Hex(body));
  }
  void HandleHeartbeatRsp(uint32_t id) override { calls.push_back("hb " + std::to_string(id)); }
  void HandleConfigRsp(uint32_t id, const std::string& body) override {
    calls.push_back("config " + std::to_string(id) + " " + Hex(body));
  }
  // Only the number of calls is counted. Tests expect 0 after control commands and dropped frames,
  // and 1 after each user message.
  void SetLastRecvTime(uint64_t) override { ++recv_time_updates; }

  std::vector<Sent> sent;
  std::vector<std::string> calls;
  int recv_time_updates = 0;
  // Returned by SendStreamData. Setting it to false makes the link refuse the frame while still
  // recording it.
  bool accept = true;
};

// Keeps every data and close callback in call order. The stream id is read back from the stream
// passed to the callback, so tests can check it was the right stream.
class RecordingDelegate : public QCLinkStreamDelegate {
 public:
  void OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                  const std::string& body) override {
    received.push_back({stream->GetStreamID(), command, body});
  }
  void OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                     uint32_t error) override {
    closes.push_back({stream->GetStreamID(), action, error});
  }
  struct Data {
    uint32_t stream;
    uint16_t command;
    std::string body;
    // Defaulted equality lets EXPECT_EQ compare whole records, including the body bytes.
    bool operator==(const Data&) const = default;
  };
  struct Close {
    uint32_t stream;
    uint32_t action;
    uint32_t error;
    bool operator==(const Close&) const = default;
  };
  std::vector<Data> received;
  std::vector<Close> closes;
};

// AES-CBC of already padded bytes by the openssl command line tool.
std::string OpensslEnc(const std::string& key, const std::string& iv, const std::string& plain) {
  // The process id in the file name keeps test processes that run at the same time from writing
  // the same temp file.
  std::string path = ::testing::TempDir() + "/link_stream_plain_" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << plain;
  // Key length picks the AES size: 16 bytes gives 128, 24 gives 192 and any other length gives
  // 256. `-nopad` means `plain` must already be whole 16-byte blocks.
  const char* bits = key.size() == 16 ? "128" : key.size() == 24 ? "192" : "256";
  std::string command = std::string("openssl enc -aes-") + bits + "-cbc -nopad -K " + Hex(key) +
                        " -iv " + Hex(iv) + " -in " + path;
  std::string out;
  // If popen fails, an empty string comes back. It cannot equal a non-empty ciphertext, so the
  // comparison in the test fails.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  // The temp file is removed only after the pipe has been fully read and closed.
  unlink(path.c_str());
  return out;
}

// Thirty-two bytes, so the stream uses AES-256.
const std::string kSecret32 = "0123456789abcdef0123456789ABCDEF";
// Sent in clear ahead of the first ciphertext on a keyed stream.
const std::string kStreamRand = "rand-text-7";

// The stream gets a fake link it does not keep alive (SendRefusals drops the fixture's reference
// and sends then fail), a 32-byte secret by default, kStreamRand and the recorder as delegate.
struct Fixture {
  explicit Fixture(const std::string& secret = kSecret32, uint32_t id = 9) {
    link = std::make_shared<FakeLink>();
    stream = QCLinkStream::Create(id, link);
    stream->SetSecretAndRand(secret, kStreamRand);
    stream->SetDelegate(&delegate);
  }
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<QCLinkStream> stream;
  RecordingDelegate delegate;
};

// The first message's IV is the MD5 of the secret. Each later message uses the previous ciphertext
// as its IV.
TEST(LinkStreamTest, FirstMessageCarriesTheRandThenTheChainContinues) {
  Fixture f;
  ASSERT_TRUE(f.stream->Send(kLinkCmdHttpRequest, "A"));
  std::string body32(32, 'b');
  ASSERT_TRUE(f.stream->Send(kLinkCmdHttpRequest, body32));
  ASSERT_EQ(f.link->sent.size(), 2u);

  const FakeLink::Sent& first = f.link->sent[0];
  EXPECT_EQ(first.stream, 9u);
  EXPECT_EQ(first.flags, 3);
  // "A" is 1 byte, padded with 15 zero bytes to one 16-byte block, and the pad count says how many
  // to strip.
  EXPECT_EQ(first.pad, 15);
  // The frame is the rand followed by exactly one cipher block.
  ASSERT_EQ(first.data.size(), kStreamRand.size() + 16);
  EXPECT_EQ(first.data.substr(0, kStreamRand.size()), kStreamRand);
  std::string cipher1 = first.data.substr(kStreamRand.size());
  EXPECT_EQ(Hex(cipher1), Hex(OpensslEnc(kSecret32, Md5(kSecret32), "A" + std::string(15, '\0'))));

  const FakeLink::Sent& second = f.link->sent[1];
  // Flags drop from 3 to 1 once the rand has been sent.
  EXPECT_EQ(second.flags, 1);
  // Thirty-two bytes are already two whole blocks, so no padding is added, not even a full block.
  EXPECT_EQ(second.pad, 0);
  ASSERT_EQ(second.data.size(), 32u);
  // `cipher1` is a single block, so it is the whole previous ciphertext and serves as the IV here.
  EXPECT_EQ(Hex(second.data), Hex(OpensslEnc(kSecret32, cipher1.substr(0, 16), body32)));
}

TEST(LinkStreamTest, KeyLengthSelectsTheCipher) {
  // The same plaintext is checked under 16-, 24- and 32-byte secrets. "hello" is 5 bytes plus 11
  // zero bytes of padding.
  for (const std::string& secret : {std::string(16, 'k'), std::string(24, 'k'), kSecret32}) {
    Fixture f(secret);
    ASSERT_TRUE(f.stream->Send(kLinkCmdProxyUp, "hello"));
    ASSERT_EQ(f.link->sent.size(), 1u);
    std::string cipher = f.link->sent[0].data.substr(kStreamRand.size());
    EXPECT_EQ(Hex(cipher), Hex(OpensslEnc(secret, Md5(secret), "hello" + std::string(11, '\0'))))
        << secret.size();
  }
}

// Frames of the client stream go through the hub's own frame and cipher
// code, and the hub's answers back through the stream.
TEST(LinkStreamTest, HubAndStreamUnderstandEachOther) {
  // Both sides share the 24-byte secret and rand, and the stream id is 7.
  Fixture f(std::string(24, 's'), 7);
  hubtest::AccessHubCore hub(hubtest::HeadForm::kMultiTcp, std::string(24, 's'), kStreamRand);
  std::string to_client;
  hub.SetOutput([&](uint32_t, const std::string& bytes) { to_client += bytes; });
  // The hub answers each ProxyUp with a ProxyDown on the same stream, carrying "echo:" plus the
  // plaintext it deciphered.
  hub.SetHandler(kLinkCmdProxyUp, [](hubtest::AccessHubCore& h, const auto& frame) {
    h.Send(frame.stream, kLinkCmdProxyDown, "echo:" + frame.plain);
  });

  // Lengths of 1, 16, 100 and 1 cover a short block, an exact block and a multi-block body (100
  // bytes become 112, pad 12), all on one continuing chain.
  const std::vector<std::string> bodies = {"x", std::string(16, 'y'), std::string(100, 'z'), "w"};
  for (const std::string& body : bodies) ASSERT_TRUE(f.stream->Send(kLinkCmdProxyUp, body));
  for (const FakeLink::Sent& s : f.link->sent) {
    std::string frame;
    // Each recorded send is wrapped in a multi-TCP frame, as the link would do, and fed to the hub
    // in order on connection 0.
    AppendLinkFrame(LinkFrameForm::kMultiTcp, s.stream, s.command, s.flags, s.pad, s.data, frame);
    ASSERT_TRUE(hub.Feed(0, frame));
  }
  auto got = hub.received();
  ASSERT_EQ(got.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(got[i].opened) << i;
    // Only the first frame may carry the rand; the hub must then continue the chain without it.
    EXPECT_EQ(got[i].had_rand, i == 0) << i;
    EXPECT_EQ(got[i].plain, bodies[i]) << i;
    EXPECT_EQ(got[i].stream, 7u);
  }

  // The cutter splits the hub's output into whole frames. The loop stops at the first result that
  // is not kFrame.
  LinkFrameCutter cutter(LinkFrameForm::kMultiTcp);
  cutter.Append(to_client.data(), to_client.size());
  std::string_view bytes;
  while (cutter.Next(&bytes) == LinkFrameCutter::Result::kFrame) {
    LinkFrame frame;
    ASSERT_EQ(ParseLinkFrame(LinkFrameForm::kMultiTcp, bytes, &frame, nullptr),
              LinkFrameStatus::kOk);
    EXPECT_EQ(frame.cipher_flags, 1);
    // The stream's receive chain must follow the hub's send chain across all four replies for each
    // echo to decipher.
    f.stream->OnRecv(frame.command, frame.cipher_flags, frame.pad_count, std::string(frame.body));
  }
  ASSERT_EQ(f.delegate.received.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(f.delegate.received[i],
              (RecordingDelegate::Data{7, kLinkCmdProxyDown, "echo:" + bodies[i]}));
  }
}

// The cases are: a body that is not whole blocks; a pad larger than the body; a secret length that
// is not an AES key size; and a cipher flag on a stream with no key.
TEST(LinkStreamTest, UndecipherableFramesAreDroppedAndTheNextIsRead) {
  struct Case {
    const char* name;
    std::string secret;  // empty: an unkeyed stream
    std::string body;
    uint8_t pad;
  };
  const Case cases[] = {
      {"17 bytes of ciphertext", kSecret32, std::string(17, 'c'), 0},
      {"pad 20 on 16 bytes", kSecret32, std::string(16, 'c'), 20},
      {"20-byte secret", std::string(20, 's'), std::string(16, 'c'), 1},
      {"no key", "", std::string(16, 'c'), 0},
  };
  for (const Case& c : cases) {
    // Lines logged while setting the key (such as the empty-secret warning) are cleared below, so
    // only the line for the dropped frame is counted.
    vexo::test::QCCaptureLogger log;
    auto link = std::make_shared<FakeLink>();
    auto stream = QCLinkStream::Create(3, link);
    stream->SetSecretAndRand(c.secret, c.secret.empty() ? "" : kStreamRand);
    RecordingDelegate delegate;
    stream->SetDelegate(&delegate);
    log.Clear();

    stream->OnRecv(kLinkCmdProxyDown, kLinkCipherOn, c.pad, c.body);
    EXPECT_TRUE(delegate.received.empty()) << c.name;
    // A dropped frame does not count as received traffic.
    EXPECT_EQ(link->recv_time_updates, 0) << c.name;
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    EXPECT_EQ(log.Lines()[0].level, 3) << c.name;
    EXPECT_NE(log.Lines()[0].text.find("frame dropped"), std::string::npos) << c.name;
    // When there is a secret, its text must not appear in the drop message.
    EXPECT_EQ(log.Lines()[0].text.find(c.secret.empty() ? "\x01" : c.secret), std::string::npos);

    // The next good frame: sealed by the hub's chain, which the dropped
    // frame did not move.
    std::string good_plain = "good";
    std::string good_body = good_plain;
    uint8_t good_pad = 0;
    uint8_t good_flags = kLinkCipherPlain;
    // Only the 32-byte case is sealed by a new hub chain. The other cases send the good frame in
    // clear, which a stream accepts keyed or not.
    if (stream->IsKeyed() && (c.secret.size() == 32)) {
      hubtest::CbcChain hub_out(c.secret);
      ASSERT_TRUE(hub_out.Seal(good_plain, &good_body, &good_pad));
      good_flags = kLinkCipherOn;
    }
    // This frame is accepted only if the failed frame left the stream's receive IV where it was.
    stream->OnRecv(kLinkCmdProxyDown, good_flags, good_pad, good_body);
    ASSERT_EQ(delegate.received.size(), 1u) << c.name;
    EXPECT_EQ(delegate.received[0].body, good_plain) << c.name;
  }
}

TEST(LinkStreamTest, UnusableSecretRefusesToSendAndNeverLogsIt) {
  // The logger is created before the fixture, so lines logged while the bad key is being set are
  // captured too.
  vexo::test::QCCaptureLogger log;
  // Twenty bytes, which is not 16, 24 or 32.
  const std::string secret = "twenty-byte-secret!!";
  Fixture f(secret);
  EXPECT_FALSE(f.stream->Send(kLinkCmdHttpRequest, "body"));
  EXPECT_TRUE(f.link->sent.empty());
  // Every captured line is checked: at least two are expected, all at level 3, and none may
  // contain the secret or the rand.
  ASSERT_GE(log.Lines().size(), 2u);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.level, 3);
    EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(kStreamRand), std::string::npos) << line.text;
  }
}

TEST(LinkStreamTest, UnkeyedStreamSendsPlain) {
  vexo::test::QCCaptureLogger log;
  auto link = std::make_shared<FakeLink>();
  auto stream = QCLinkStream::Create(4, link);
  // An empty rand leaves the stream unkeyed even though the secret is valid.
  stream->SetSecretAndRand(kSecret32, "");
  EXPECT_EQ(log.Count("secret or rand is empty"), 1);
  EXPECT_FALSE(stream->IsKeyed());
  ASSERT_TRUE(stream->Send(kLinkCmdHeartbeat, "hb"));
  ASSERT_TRUE(stream->Send(kLinkCmdHeartbeat, "hb2"));
  ASSERT_EQ(link->sent.size(), 2u);
  for (const auto& s : link->sent) {
    // An unkeyed stream sends flags 0 and pad 0, and the body goes out unchanged.
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.pad, 0);
  }
  EXPECT_EQ(link->sent[0].data, "hb");
  // A plain frame on a keyed stream is accepted too.
  Fixture keyed;
  // A keyed stream still delivers a frame whose flags say plain.
  keyed.stream->OnRecv(kLinkCmdHttpResponse, kLinkCipherPlain, 0, "plain");
  ASSERT_EQ(keyed.delegate.received.size(), 1u);
  EXPECT_EQ(keyed.delegate.received[0].body, "plain");
}

TEST(LinkStreamTest, SendRefusals) {
  Fixture f;
  // An empty body is refused before the link is called.
  EXPECT_FALSE(f.stream->Send(kLinkCmdHttpRequest, ""));
  EXPECT_TRUE(f.link->sent.empty());

  // A refused frame still moves the send chain: the next message is not the
  // first any more and continues from the refused ciphertext.
  f.link->accept = false;
  EXPECT_FALSE(f.stream->Send(kLinkCmdHttpRequest, "one"));
  f.link->accept = true;
  EXPECT_TRUE(f.stream->Send(kLinkCmdHttpRequest, "two"));
  ASSERT_EQ(f.link->sent.size(), 2u);
  // Flags 1: the rand went out with the refused frame, so it is not sent again.
  EXPECT_EQ(f.link->sent[1].flags, 1);
  std::string refused = f.link->sent[0].data.substr(kStreamRand.size());
  EXPECT_EQ(Hex(f.link->sent[1].data),
            Hex(OpensslEnc(kSecret32, refused, "two" + std::string(13, '\0'))));

  // Once the link is gone nothing is sent and nothing is reported.
  f.link.reset();
  EXPECT_FALSE(f.stream->Send(kLinkCmdHttpRequest, "three"));
  // Receiving does not need the link. The delegate's count goes from 0 to 1, because the earlier
  // sends delivered nothing.
  f.stream->OnRecv(kLinkCmdHttpResponse, 0, 0, "late");
  EXPECT_EQ(f.delegate.received.size(), 1u);  // the delegate still hears data
  f.stream->Recycle();
  f.stream->Close();
  // With no link, Recycle and Close leave the delegate set, whereas RecycleCloseAndNotify shows
  // each of them clears it when a link exists.
  EXPECT_EQ(f.stream->delegate(), &f.delegate);  // unchanged without a link
}

TEST(LinkStreamTest, LinkControlCommandsGoToTheLink) {
  Fixture f(kSecret32, 5);
  // Close, heartbeat-reply and config-reply commands go to the link with the stream id and a hex
  // body, and never reach the delegate.
  f.stream->OnRecv(kLinkCmdCloseConnection, 0, 0, std::string("\x18\x04", 2));
  f.stream->OnRecv(kLinkCmdHeartbeatRsp, 0, 0, "");
  f.stream->OnRecv(kLinkCmdGetConfigRsp, 0, 0, "cfg");
  EXPECT_EQ(f.link->calls,
            (std::vector<std::string>{"linkclose 5 1804", "hb 5", "config 5 636667"}));
  EXPECT_EQ(f.link->recv_time_updates, 0);
  EXPECT_TRUE(f.delegate.received.empty());

  // A user command is delivered even with an empty body, and it bumps the receive time once.
  f.stream->OnRecv(kLinkCmdHttpResponse, 0, 0, "");  // an empty body reaches the user
  EXPECT_EQ(f.link->recv_time_updates, 1);
  ASSERT_EQ(f.delegate.received.size(), 1u);
  EXPECT_EQ(f.delegate.received[0], (RecordingDelegate::Data{5, kLinkCmdHttpResponse, ""}));
}

TEST(LinkStreamTest, RecycleCloseAndNotify) {
  Fixture f(kSecret32, 6);
  // The delegate gets stream id 6, action 2 (the value of kStreamCloseTransport) and error 42.
  f.stream->NotifyClose(kStreamCloseTransport, 42);
  EXPECT_EQ(f.delegate.closes, (std::vector<RecordingDelegate::Close>{{6, 2, 42}}));
  EXPECT_EQ(f.stream->GetLastUsedTime(), 0u);
  // Recycle clears the delegate, stamps the last-used time and tells the link to recycle stream 6.
  f.stream->Recycle();
  EXPECT_EQ(f.stream->delegate(), nullptr);
  EXPECT_GT(f.stream->GetLastUsedTime(), 0u);
  f.stream->ClearLastUsedTime();
  EXPECT_EQ(f.stream->GetLastUsedTime(), 0u);
  f.stream->NotifyClose(kStreamCloseLinkClosed, 0);  // no delegate: nothing
  EXPECT_EQ(f.delegate.closes.size(), 1u);
  f.stream->SetDelegate(&f.delegate);
  // Close also clears the delegate and tells the link. The link therefore sees recycle first, then
  // close.
  f.stream->Close();
  EXPECT_EQ(f.stream->delegate(), nullptr);
  EXPECT_EQ(f.link->calls, (std::vector<std::string>{"recycle 6", "close 6"}));
}

// The delegate may drop its last reference to the stream from inside the
// callback.
TEST(LinkStreamTest, DelegateMayReleaseTheStreamInsideTheCallback) {
  auto link = std::make_shared<FakeLink>();
  // The only owning reference lives in `held`, and each callback resets it while the stream's own
  // method is still running.
  struct Dropper : QCLinkStreamDelegate {
    void OnRecvData(const std::shared_ptr<QCLinkStream>&, uint16_t, const std::string&) override {
      held.reset();
    }
    void OnStreamClose(const std::shared_ptr<QCLinkStream>&, uint32_t, uint32_t) override {
      held.reset();
    }
    std::shared_ptr<QCLinkStream> held;
  } dropper;
  dropper.held = QCLinkStream::Create(1, link);
  dropper.held->SetDelegate(&dropper);
  std::weak_ptr<QCLinkStream> weak = dropper.held;
  // Calls go through a raw pointer so that the test holds no reference. `weak` then shows the
  // stream was freed once the call returned.
  QCLinkStream* raw = dropper.held.get();
  raw->OnRecv(kLinkCmdHttpResponse, 0, 0, "x");
  EXPECT_TRUE(weak.expired());
  dropper.held = QCLinkStream::Create(2, link);
  dropper.held->SetDelegate(&dropper);
  weak = dropper.held;
  raw = dropper.held.get();
  // The same check for the close callback, on a second stream.
  raw->NotifyClose(kStreamCloseLinkClosed, 0);
  EXPECT_TRUE(weak.expired());
}

}  // namespace

#if VEXO_DCHECK_IS_ON()
TEST(LinkStreamDeathTest, UseOffItsThreadStops) {
  // The threadsafe style re-runs the test binary for the death check, which is needed because the
  // statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  // The first use happens on the test thread; the same stream used from another thread must stop
  // with the thread check message.
  ASSERT_TRUE(f.stream->Send(kLinkCmdHttpRequest, "on its thread"));
  EXPECT_DEATH(std::thread([&] { f.stream->Send(kLinkCmdHttpRequest, "elsewhere"); }).join(),
               "thread check failed");
}
#endif
