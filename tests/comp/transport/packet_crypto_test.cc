#include "comp/transport/packet_crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"

namespace {

using AVE::CPacketCrypto;
using Bytes = std::vector<uint8_t>;
using vexo::test::EngineLogCapture;

Bytes Key(int length, uint8_t salt) {
  Bytes k(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) k[i] = static_cast<uint8_t>(0xA0 + salt * 7 + i * 13);
  return k;
}

// An audio media packet of `length` bytes (at least 22): class 2, packet
// sequence `seq` in bytes 17-18, payload after byte 21.
Bytes PlainAudioPacket(int length, uint16_t seq) {
  Bytes p(static_cast<size_t>(length));
  p[0] = 0x20;
  p[1] = 0x21;
  AVE::wire::PutU16(&p[2], static_cast<uint16_t>(seq + 7));
  p[12] = 0x02;  // Opus
  AVE::wire::PutU32(&p[13], 123456);
  AVE::wire::PutU16(&p[17], seq);
  for (int i = 19; i < length; ++i) p[i] = static_cast<uint8_t>(i * 29 + seq);
  return p;
}

// A video media packet with wire code `codec`; for codec 1 a two-layer
// descriptor follows byte 21.
Bytes VideoPacket(int length, uint16_t seq, int codec) {
  Bytes p(static_cast<size_t>(length));
  p[0] = 0x30;
  p[1] = 0x21;
  p[12] = static_cast<uint8_t>(codec << 2);
  p[13] = 0x90;
  AVE::wire::PutU16(&p[14], seq);
  for (int i = 16; i < length; ++i) p[i] = static_cast<uint8_t>(i * 17 + seq);
  if (codec == 1 && length > 22) p[22] = 0x13;  // layer 0, n = 2, mask 3
  return p;
}

class PacketCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.Clear(); }
  // Runs a packet through the sender's Encrypt or the receiver's Decrypt and
  // gives the bytes that came out; *same tells whether the packet itself
  // came back.
  Bytes Run(bool encrypt, const Bytes& in, bool* same = nullptr, bool* give_up = nullptr) {
    AVE::CDataFrame frame;
    frame.Assign(in.data(), static_cast<int>(in.size()));
    AVE::CDataBufferImpl* out =
        encrypt ? sender_.Encrypt(&frame) : crypto_.Decrypt(&frame, give_up);
    if (same != nullptr) *same = out == &frame;
    return Bytes(out->data[0], out->data[0] + out->length[0]);
  }
  Bytes Enc(const Bytes& in) { return Run(true, in); }
  // The clear packet, or empty when the packet came back unchanged.
  Bytes Dec(const Bytes& in, bool* give_up = nullptr) {
    bool same = false;
    Bytes out = Run(false, in, &same, give_up);
    return same ? Bytes() : out;
  }
  // Gives both sides the key.
  void Set(const Bytes& key) {
    ASSERT_EQ(sender_.SetKey(key.data(), static_cast<int>(key.size())), 0);
    ASSERT_EQ(crypto_.SetKey(key.data(), static_cast<int>(key.size())), 0);
  }

  EngineLogCapture log_;
  CPacketCrypto sender_;
  CPacketCrypto crypto_;  // the receiver
};

TEST_F(PacketCryptoTest, LayoutOfEncipheredPackets) {
  Set(Key(16, 1));
  // 100-byte audio packet: q = 78, pad 2, 108 bytes.
  const Bytes clear = PlainAudioPacket(100, 77);
  const Bytes enc = Enc(clear);
  ASSERT_EQ(enc.size(), 108u);
  EXPECT_EQ(enc[0], clear[0] | 0x01);
  EXPECT_TRUE(std::equal(clear.begin() + 1, clear.begin() + 22, enc.begin() + 1));
  EXPECT_NE(Bytes(enc.begin() + 22, enc.begin() + 100), Bytes(clear.begin() + 22, clear.end()));
  EXPECT_EQ(enc[106], 2);
  EXPECT_EQ(enc[107], 0);
  EXPECT_EQ(Dec(enc), clear);

  // A layered video packet keeps its descriptor clear (27 bytes of header);
  // other video codes 22.
  const Bytes layered = VideoPacket(200, 5, 1);
  const Bytes lenc = Enc(layered);
  ASSERT_EQ(lenc.size(), 200u + 3 + 6);  // q = 173, pad 3
  EXPECT_TRUE(std::equal(layered.begin() + 1, layered.begin() + 27, lenc.begin() + 1));
  EXPECT_NE(lenc[27], layered[27]);
  const Bytes plain = VideoPacket(200, 5, 2);
  const Bytes penc = Enc(plain);
  ASSERT_EQ(penc.size(), 200u + 14 + 6);  // q = 178, pad 14
  EXPECT_NE(Bytes(penc.begin() + 22, penc.begin() + 27),
            Bytes(plain.begin() + 22, plain.begin() + 27));
  EXPECT_EQ(Dec(lenc), layered);
  EXPECT_EQ(Dec(penc), plain);

  // Nothing after the header, or another class: the packet itself goes.
  bool same = false;
  Run(true, PlainAudioPacket(22, 1), &same);
  EXPECT_TRUE(same);
  Bytes data = PlainAudioPacket(60, 1);
  data[0] = 0x40;
  Run(true, data, &same);
  EXPECT_TRUE(same);
}

// The engine and an independent model agree byte for byte in both
// directions.
TEST_F(PacketCryptoTest, AgreesWithTheReferenceModel) {
  struct Case {
    Bytes key;
    Bytes clear;
  };
  std::vector<Case> cases;
  const int lengths[] = {22, 23, 37, 38, 1122};
  const int keys[] = {16, 24, 32};
  uint16_t seq = 0xFFF0;
  for (int k : keys) {
    for (int len : lengths) {
      cases.push_back({Key(k, static_cast<uint8_t>(len)), PlainAudioPacket(len, seq++)});
      cases.push_back({Key(k, 3), VideoPacket(len, seq++, 0)});
      if (len > 22) cases.push_back({Key(k, 4), VideoPacket(len + 5, seq++, 1)});
    }
  }
  char path[] = "/tmp/packet_cipher_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto hex = [](const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
      std::snprintf(t, sizeof(t), "%02x", c);
      s += t;
    }
    return s;
  };
  std::vector<Bytes> engine_enc;
  {
    std::ofstream req(path);
    for (const Case& c : cases) {
      Set(c.key);
      engine_enc.push_back(Enc(c.clear));
      req << "enc " << hex(c.key) << " " << hex(c.clear) << "\n";
      req << "dec " << hex(c.key) << " " << hex(engine_enc.back()) << "\n";
    }
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + VEXO_PACKET_CIPHER_REF + " < " + path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answer;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) answer.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << "the reference model needs python3-cryptography and python3-xxhash";
  unlink(path);
  std::istringstream lines(answer);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string model_enc, model_dec;
    ASSERT_TRUE(std::getline(lines, model_enc));
    ASSERT_TRUE(std::getline(lines, model_dec));
    const bool clear =
        c.clear.size() <= 22 ||
        ((c.clear[0] >> 4) == 3 && ((c.clear[12] >> 2) & 0xF) == 1 && c.clear.size() <= 27);
    SCOPED_TRACE("case " + std::to_string(i) + " length " + std::to_string(c.clear.size()) +
                 " key " + std::to_string(c.key.size()));
    if (clear) {
      EXPECT_EQ(model_enc, "CLEAR");
      EXPECT_EQ(engine_enc[i], c.clear);
      continue;
    }
    // Engine's ciphertext = the model's, and the model deciphers it.
    EXPECT_EQ(hex(engine_enc[i]), model_enc);
    EXPECT_EQ(model_dec, hex(c.clear));
    // The engine deciphers what the model enciphered.
    Set(c.key);
    Bytes from_model;
    for (size_t j = 0; j + 1 < model_enc.size(); j += 2) {
      from_model.push_back(static_cast<uint8_t>(std::stoi(model_enc.substr(j, 2), nullptr, 16)));
    }
    EXPECT_EQ(Dec(from_model), c.clear);
  }
}

TEST_F(PacketCryptoTest, KeyChanges) {
  const Bytes a = Key(16, 1), b = Key(24, 2), c = Key(32, 3);
  Set(a);
  std::vector<Bytes> a_packets;
  for (uint16_t s = 0; s < 3; ++s) a_packets.push_back(Enc(PlainAudioPacket(90, s)));
  Set(b);
  EXPECT_EQ(crypto_.KeyCount(), 2);
  EXPECT_EQ(crypto_.CurrentKey(CPacketCrypto::kAudio), 1);
  // B fails once with a warning, then A works and stays current.
  log_.Clear();
  EXPECT_EQ(Dec(a_packets[0]), PlainAudioPacket(90, 0));
  EXPECT_EQ(log_.Count("info decrypt audio key2 decrypt fail"), 1);
  EXPECT_EQ(crypto_.CurrentKey(CPacketCrypto::kAudio), 0);
  EXPECT_EQ(Dec(a_packets[1]), PlainAudioPacket(90, 1));
  EXPECT_EQ(log_.Count("decrypt fail"), 1);
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kAudio), 0);
  // The sender enciphers with B; the receiver moves back to it.
  const Bytes b_packet = Enc(PlainAudioPacket(90, 9));
  EXPECT_EQ(Dec(b_packet), PlainAudioPacket(90, 9));
  EXPECT_EQ(crypto_.CurrentKey(CPacketCrypto::kAudio), 1);

  // The same key twice changes nothing.
  Set(b);
  EXPECT_EQ(crypto_.KeyCount(), 2);
  // A refused length changes nothing either.
  const Bytes bad = Key(20, 9);
  EXPECT_EQ(sender_.SetKey(bad.data(), 20), -1);
  EXPECT_EQ(crypto_.SetKey(bad.data(), 20), -1);
  EXPECT_EQ(crypto_.KeyCount(), 2);
  EXPECT_TRUE(sender_.IsEnabled());
  EXPECT_EQ(Enc(PlainAudioPacket(90, 9)), b_packet);

  // C drops A.
  Set(c);
  EXPECT_EQ(crypto_.KeyCount(), 3);
  Set(Key(16, 4));
  EXPECT_EQ(crypto_.KeyCount(), 3);
  EXPECT_TRUE(Dec(a_packets[2]).empty());
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kAudio), 1);
  EXPECT_EQ(Dec(b_packet), PlainAudioPacket(90, 9));

  // Setting an older key again makes it the newest without a fourth record.
  Set(c);
  EXPECT_EQ(crypto_.KeyCount(), 3);
  EXPECT_EQ(crypto_.CurrentKey(CPacketCrypto::kVideo), 2);

  // An empty key sends clear.
  EXPECT_EQ(sender_.SetKey(nullptr, 0), 0);
  EXPECT_FALSE(sender_.IsEnabled());
  EXPECT_EQ(sender_.KeyCount(), 0);
  bool same = false;
  Run(true, PlainAudioPacket(90, 1), &same);
  EXPECT_TRUE(same);

  // Key bytes never reach the log, in any form the line might print them.
  const std::vector<Bytes> all = {a, b, c, bad, Key(16, 4)};
  for (const auto& line : log_.Lines()) {
    for (const Bytes& k : all) {
      char tail[16];
      const uint32_t last4 = AVE::wire::GetU32(&k[k.size() - 4]);
      std::snprintf(tail, sizeof(tail), "%#X", last4);
      EXPECT_EQ(line.text.find(tail), std::string::npos) << line.text;
      std::snprintf(tail, sizeof(tail), "%x", last4);
      EXPECT_EQ(line.text.find(tail), std::string::npos) << line.text;
    }
  }
  EXPECT_GE(log_.Count("set key bits: 256, 0X"), 1);
}

TEST_F(PacketCryptoTest, TenthFailureInARowGivesUp) {
  Set(Key(16, 1));
  const Bytes good = Enc(VideoPacket(300, 1, 0));
  Bytes bad = good;
  bad[100] ^= 0x10;
  bool give_up = true;
  for (int i = 1; i <= 9; ++i) {
    EXPECT_TRUE(Dec(bad, &give_up).empty());
    EXPECT_FALSE(give_up) << i;
  }
  EXPECT_TRUE(Dec(bad, &give_up).empty());
  EXPECT_TRUE(give_up);
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kVideo), 10);
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kAudio), 0);
  // A good packet ends the run; so does a key change.
  EXPECT_FALSE(Dec(good, &give_up).empty());
  EXPECT_FALSE(give_up);
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kVideo), 0);
  for (int i = 0; i < 5; ++i) Dec(bad);
  Set(Key(32, 2));
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kVideo), 0);
}

// Damaged packets fail and are counted; the sanitizers catch any read
// outside the packet.
TEST_F(PacketCryptoTest, DamagedPacketsFail) {
  Set(Key(16, 1));
  const Bytes good = Enc(PlainAudioPacket(100, 3));  // 108 bytes
  struct Case {
    const char* name;
    Bytes packet;
  };
  auto flip = [&](int at, uint8_t mask) {
    Bytes p = good;
    p[static_cast<size_t>(at)] ^= mask;
    return p;
  };
  auto cut = [&](int n) { return Bytes(good.begin(), good.begin() + n); };
  auto pad = [&](Bytes p, int value) {
    p[p.size() - 2] = static_cast<uint8_t>(value);
    return p;
  };
  Bytes short_one = PlainAudioPacket(22, 4);
  short_one[0] |= 0x01;
  for (int i = 0; i < 16; ++i) short_one.push_back(static_cast<uint8_t>(i));
  for (int i = 0; i < 6; ++i) short_one.push_back(0);
  const Case cases[] = {
      {"first ciphertext bit", flip(22, 0x01)},
      {"last ciphertext bit", flip(101, 0x80)},
      {"sequence (vector)", flip(18, 0x01)},
      {"digest", flip(102, 0x01)},
      {"pad", flip(106, 0x01)},
      {"shorter than the header", cut(21)},
      {"header and part of a trailer", cut(27)},
      {"header and trailer only", cut(28)},
      {"one byte short", cut(107)},
      {"ciphertext not a multiple of 16", cut(100)},
      {"pad 15 on a short packet", pad(short_one, 15)},
      {"pad 15 on a full packet", pad(good, 15)},
  };
  int failures = 0;
  for (const Case& c : cases) {
    EXPECT_TRUE(Dec(c.packet).empty()) << c.name;
    EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kAudio), ++failures) << c.name;
  }
  // Exactly the header: accepted as a copy with the bit cleared, not counted.
  Bytes bare = PlainAudioPacket(22, 5);
  bare[0] |= 0x01;
  bool same = true;
  const Bytes back = Run(false, bare, &same);
  EXPECT_FALSE(same);
  EXPECT_EQ(back, PlainAudioPacket(22, 5));
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kAudio), failures);
  // Another class passes untouched.
  Bytes other = good;
  other[0] = 0x41;
  Run(false, other, &same);
  EXPECT_TRUE(same);
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kAudio), failures);
  // Without any key nothing deciphers.
  crypto_.SetKey(nullptr, 0);
  EXPECT_TRUE(Dec(good).empty());
}

// Keys change on another thread while packets go through: every packet is
// enciphered with one of the two keys, and a receiver holding both
// deciphers each of them.
TEST_F(PacketCryptoTest, KeysChangeWhilePacketsFlow) {
  const Bytes a = Key(16, 1), b = Key(32, 2);
  Set(a);
  Set(b);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done.load() && i < 100000; ++i) {
      const Bytes& k = i % 2 == 0 ? a : b;
      sender_.SetKey(k.data(), static_cast<int>(k.size()));
    }
  });
  int deciphered = 0;
  for (uint16_t s = 0; s < 2000; ++s) {
    const Bytes clear = VideoPacket(120 + s % 50, s, 0);
    bool same = true;
    const Bytes enc = Run(true, clear, &same);
    ASSERT_FALSE(same) << s;
    deciphered += Dec(enc) == clear;
  }
  done.store(true);
  changer.join();
  EXPECT_EQ(deciphered, 2000);
  EXPECT_EQ(crypto_.FailureCount(CPacketCrypto::kVideo), 0);
}

}  // namespace
