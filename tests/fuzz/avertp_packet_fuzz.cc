// Received avertp packets: the 12-byte header reader, then a packet channel
// with its command receiver, dispatcher and command sender behind it, fed a
// stream of packets. The header reads back to the bytes it came from; the
// loss figures stay within their ranges whatever arrives.
#include <string>

#include "comp/core/cs_channel.h"
#include "comp/core/cs_cmd_dispatcher.h"
#include "comp/core/cs_cmd_receiver.h"
#include "comp/core/cs_cmd_sender.h"
#include "comp/core/cs_packet_header.h"
#include "comp/core/cs_timers.h"
#include "comp/core/engine_log.h"
#include "fuzz/fuzz_support.h"

namespace {

// Reports every byte as sent, so whatever the channel sends goes nowhere while still counting as
// delivered.
int Discard(void*, const uint8_t*, int n) { return n; }
// The sender and receiver send through the channel's SendPacket, which in turn ends in Discard;
// the context must be the channel given at Init.
int ChannelSend(void* channel, uint8_t* p, int n) {
  return static_cast<AVE::CCSChannel*>(channel)->SendPacket(p, n);
}
// The context is the receiver paired with this function in SetRequestReceive, so the cast only
// holds for that pairing.
int ToReceiver(void* r, const uint8_t* p, int n) {
  return static_cast<AVE::CCSCmdReceiver*>(r)->OnRequest(p, n);
}
int ToSender(void* s, const uint8_t* p, int n) {
  return static_cast<AVE::CCSCmdSender*>(s)->OnAck(p, n);
}
// Media and handled commands are dropped, so only parsing, dispatch and loss tracking run.
int Media(void*, AVE::CDataBufferImpl*) { return 0; }
AVE::CSCmdResult Handled(void*, const uint8_t*, int) { return {}; }
void Quiet(int, const char*) {}

// A command the sender keeps, so that acknowledgements find something.
class Pending : public AVE::CS::ICmdEnc {
 public:
  int Encode(uint8_t* buffer, int capacity) override {
    // 24 bytes is the command head written below; a smaller buffer is refused with -1.
    if (capacity < 24) return -1;
    AVE::EncodeCmdHead(buffer, capacity, 3, 604);
    return 24;
  }
};

// The checks chain: ring count at most kRingSize, judged at most that count, lost at most judged,
// and all of them non-negative.
void CheckTracker(const AVE::CSeqLossTracker& t, const std::string& input) {
  FUZZ_CHECK(t.entry_count() >= 0 && t.entry_count() <= AVE::CSeqLossTracker::kRingSize,
             "ring count in range: " + input);
  FUZZ_CHECK(t.judged() >= 0 && t.judged() <= t.entry_count(), "judged within the ring: " + input);
  FUZZ_CHECK(t.lost() >= 0 && t.lost() <= t.judged(), "lost within judged: " + input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  // Bit 0 picks the channel's name and bit 1 picks header version 0x21 over 67; seeds use 0, 1 and
  // 3.
  const uint8_t setup = in.Byte();

  AVE::CCSChannel channel((setup & 1) != 0 ? "src-cs-channel" : "sink-cs-channel");
  AVE::CCSTimers timers;
  AVE::CCSCmdSender sender;
  AVE::CCSCmdReceiver receiver;
  AVE::CCSCmdDispatcher dispatcher;
  channel.SetChannelId(1);
  channel.SetHeaderVersion((setup & 2) != 0 ? 0x21 : 67);
  channel.SetSend({nullptr, &Discard});
  channel.SetMediaReceive({nullptr, &Media});
  channel.SetRequestReceive({&receiver, &ToReceiver});
  channel.SetAckReceive({&sender, &ToSender});
  sender.Init({&channel, &ChannelSend}, &timers);
  receiver.Init({&channel, &ChannelSend}, {&dispatcher, &AVE::CCSCmdDispatcher::DispatchTo});
  // 604 is the command Pending encodes and 601 the one the seed requests carry.
  for (uint32_t command : {21u, 66u, 601u, 604u, 750u}) {
    dispatcher.Register(command, {nullptr, &Handled});
  }
  Pending pending;
  // Four commands wait before any packet arrives, so that acknowledgements in the input have
  // something to match.
  for (int i = 0; i < 4; ++i) sender.SendCmd(&pending, {});

  while (!in.empty()) {
    std::string packet = in.Bytes(in.Byte());
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    const int length = static_cast<int>(packet.size());

    AVE::PacketHeader header;
    if (AVE::DecodePacketHeader(bytes, length, &header) == AVE::kPacketHeaderSize) {
      uint8_t again[AVE::kPacketHeaderSize];
      FUZZ_CHECK(AVE::EncodePacketHeader(again, sizeof(again), header) == 12, "header writes");
      // Byte 0 bit 1 and the version byte are not kept.
      std::string expected = packet.substr(0, 12);
      // For example a first byte of 0x23 is expected back as 0x21.
      expected[0] = static_cast<char>(expected[0] & ~0x02);
      expected[1] = static_cast<char>(AVE::kPacketVersion);
      FUZZ_CHECK(std::string(reinterpret_cast<const char*>(again), 12) == expected,
                 "header reads back: " + fuzz::Hex(packet));
    } else {
      // The seed of 11 bytes ends up in this branch.
      FUZZ_CHECK(length < AVE::kPacketHeaderSize, "only a short header is refused");
    }

    // The channel reads its receive buffer in place.
    AVE::CDataBufferImpl buffer;
    // The buffer points into packet's own storage, so packet must outlive OnReceivePacket.
    buffer.data[0] = reinterpret_cast<uint8_t*>(packet.data());
    buffer.length[0] = length;
    channel.OnReceivePacket(&buffer, 0x7F000001, 4000);
    // And the command machines take any bytes as a packet.
    receiver.OnRequest(bytes, length);
    sender.OnAck(bytes, length);
    // Timers the sender holds get a chance to fire between packets.
    timers.RunDue();

    // Trackers are checked after each packet, so a broken range is reported with the packet that
    // broke it.
    for (int c = 0; c < AVE::CMediaLossTracker::kCategories; ++c) {
      CheckTracker(channel.kind_trackers().tracker(c), fuzz::Hex(packet));
    }
    CheckTracker(channel.single_tracker(), fuzz::Hex(packet));
  }
  // Pending commands and timers are cleared while the objects they refer to still exist, and Quiet
  // is unhooked from logging.
  sender.ResetAll();
  timers.StopAll();
  AVE::SetLogCallback(nullptr);
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // The sequence number is big-endian in bytes 2 and 3, so 300 gives 0x01 0x2C; the timestamp is
  // big-endian in bytes 8 to 11, so 1000 gives 00 00 03 E8.
  auto packet = [](uint8_t byte0, uint16_t seq, uint32_t ts, uint8_t byte12, uint8_t length) {
    std::string p(length, '\0');
    p[0] = static_cast<char>(byte0);
    p[1] = 0x21;
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    p[4] = 1;
    p[7] = 5;
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ts >> (24 - 8 * i));
    if (length > 12) p[12] = static_cast<char>(byte12);
    return p;
  };
  for (uint8_t setup : {0, 1, 3}) {
    Writer w;
    w.Byte(setup);
    // The order 1, 2, 5, 4 skips 3 and goes back by one, 300 jumps ahead, and 65535 then 0 wraps
    // around.
    const uint16_t seqs[] = {1, 2, 5, 4, 300, 301, 65535, 0};
    for (int i = 0; i < 8; ++i) {
      w.ShortText(packet(0x20, seqs[i], 1000 + 100 * static_cast<uint32_t>(i), 0, 40));
    }
    w.ShortText(packet(0x40, 1, 1000, 1, 30));
    w.ShortText(packet(0x00, 1, 1000, 0, 100));
    std::string request = packet(0x10, 0, 0, 3, 36);
    // 601 is written big-endian as 0x02 0x59 in bytes 14 and 15; both the request and the ack are
    // sent twice, so each arrives as a duplicate.
    request[15] = static_cast<char>(601 & 0xFF);
    request[14] = static_cast<char>(601 >> 8);
    request[19] = 9;
    w.ShortText(request).ShortText(request);
    std::string ack = packet(0x10, 0, 0, 0, 36);
    ack[15] = static_cast<char>(200);
    ack[19] = 2;
    w.ShortText(ack).ShortText(ack);
    // One byte short of a header.
    w.ShortText(std::string(11, '\x20'));
    seeds.Add(w);
  }
}
