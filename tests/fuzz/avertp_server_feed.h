// What the avertp fuzz targets share: a transport that keeps what the client
// sent (its hello above all) and hands the fuzzer's packets to the client as
// received data, the patch that copies the hello's echo fields into server
// hellos and session infos so that inputs get past the handshake, and the
// command packets the seeds are made of.
#ifndef VEXO_TESTS_FUZZ_AVERTP_SERVER_FEED_H_
#define VEXO_TESTS_FUZZ_AVERTP_SERVER_FEED_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comp/core/client_conn.h"
#include "comp/core/cs_cmd_header.h"
#include "comp/core/data_buffer.h"
#include "comp/lib_format/cmd_encoders.h"

namespace fuzz {

class ServerFeedTransport : public AVE::CClientConn {
 public:
  ServerFeedTransport() : CClientConn(0) {}
  int ClearSendQueue() override { return 0; }
  int Start(const char*) override { return 0; }
  int SetFailFast() override { return 0; }
  int Stop() override { return 0; }
  int Send(const uint8_t* data, int len) override {
    last.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    if (len >= 44 && data[13] == 0 && data[14] == 0 && data[15] == AVE::kCmdClientHello)
      hello = last;
    return len;
  }
  int MarkClosing() override { return 0; }
  void Wake() override {}
  const AVE::ClientConnCallbacks& callbacks() const { return callbacks_; }

  // Hands `packet` to the client as received data: a buffer of exactly the
  // packet's bytes, nothing after.
  void Deliver(const std::string& packet) {
    std::vector<uint8_t> bytes(packet.begin(), packet.end());
    AVE::CDataBufferImpl buffer;
    buffer.data[0] = bytes.data();
    buffer.length[0] = static_cast<int32_t>(bytes.size());
    callbacks_.on_data.Call(&buffer, 0, 0);
  }

  std::string last;
  std::string hello;
};

// Copies the client hello's echo fields (connect time at 32, nonce at 36)
// into a server hello or session info, where they fit.
inline void PatchEchoFields(std::string* packet, const std::string& hello) {
  if (packet->size() < 16) return;
  auto put = [&](size_t at, size_t from_at, size_t n) {
    if (packet->size() >= at + n && hello.size() >= from_at + n) packet->replace(at, n, hello, from_at, n);
  };
  const uint32_t command = (static_cast<uint8_t>((*packet)[13]) << 16) |
                           (static_cast<uint8_t>((*packet)[14]) << 8) |
                           static_cast<uint8_t>((*packet)[15]);
  if (command == AVE::kCmdServerHello) {
    put(48, 36, 8);
    put(56, 32, 4);
  } else if (command == AVE::kCmdSessionInfoAddr) {
    put(24, 36, 8);
  } else if (command == AVE::kCmdSessionInfo) {
    put(28, 36, 8);
  }
}

// A server command packet with session id `sid` and `payload` after the
// 24-byte head.
inline std::string ServerCommand(uint32_t command, const std::vector<uint8_t>& payload,
                                 uint32_t sid) {
  uint8_t head[24];
  AVE::EncodeCmdHead(head, sizeof(head), AVE::kCmdFlagRequest, command);
  head[5] = static_cast<uint8_t>(sid >> 16);
  head[6] = static_cast<uint8_t>(sid >> 8);
  head[7] = static_cast<uint8_t>(sid);
  std::string out(reinterpret_cast<const char*>(head), sizeof(head));
  out.append(payload.begin(), payload.end());
  return out;
}

}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_AVERTP_SERVER_FEED_H_
