// The core of a fake access hub: the hub's side of the link protocol without
// a transport. A shim (TCP or QUIC) feeds it the bytes it receives and sends
// what it outputs. It cuts frames in the chosen head form, keeps a cipher
// chain per stream and direction (keyed from the dispatch secret, the rand
// expected in front of each stream's first ciphertext), records everything
// received, answers through a table of handlers by command, and runs a
// script of injections (actions that fire when a given command arrives).
//
// Thread rule: any thread; every public operation takes the core's lock, and
// handlers and scripted actions run under it (they may call the core again).
#ifndef VEXO_TESTS_SERVERS_ACCESSHUB_ACCESS_HUB_CORE_H_
#define VEXO_TESTS_SERVERS_ACCESSHUB_ACCESS_HUB_CORE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "servers/accesshub/hub_wire.h"

namespace hubtest {

class AccessHubCore {
 public:
  // One frame as the hub received it.
  struct Received {
    uint32_t stream = 0;  // the frame's stream id (multi-TCP) or the transport stream
    uint16_t command = 0;
    uint8_t flags = 0;
    uint8_t pad = 0;
    std::string wire_body;  // as on the wire (rand and ciphertext)
    std::string plain;      // deciphered body (the wire body when plain)
    bool had_rand = false;  // the body began with the stream's rand (flags 3)
    bool opened = true;     // false: the body could not be deciphered
  };
  using Handler = std::function<void(AccessHubCore& hub, const Received& frame)>;
  // Called with the bytes for one transport stream (multi-TCP: always 0).
  using Output = std::function<void(uint32_t transport_stream, const std::string& bytes)>;

  AccessHubCore(HeadForm form, std::string secret, std::string rand);

  void SetOutput(Output output);
  void SetHandler(uint16_t command, Handler handler);
  // Answers 12 (heartbeat) with 13, and 14 (configuration) with a 15 whose
  // settings are the given ones.
  void InstallDefaultHandlers(uint32_t hb_interval = 5, uint32_t hb_timeout = 10);
  // One-shot action run after the next frame of `command` has been recorded
  // and handled; actions of one command run in the order scripted.
  void ScriptAfter(uint16_t command, Handler action);

  // Bytes received on `transport_stream` (multi-TCP: 0). Returns false once
  // a frame declared a body above the cap; the core then ignores that
  // transport stream.
  bool Feed(uint32_t transport_stream, std::string_view bytes);

  // A message to the client on `stream`, enciphered on the stream's
  // hub-to-client chain (flags 1) unless `plain`.
  void Send(uint32_t stream, uint16_t command, std::string_view body, bool plain = false);
  // A frame exactly as given (flags and pad untouched, nothing enciphered).
  void SendFrame(uint32_t stream, const HubFrame& frame);
  // Arbitrary bytes on a transport stream.
  void SendRaw(uint32_t transport_stream, const std::string& bytes);

  std::vector<Received> received() const;
  size_t received_count(uint16_t command) const;

 private:
  struct StreamState {
    explicit StreamState(const std::string& secret) : in(secret), out(secret) {}
    CbcChain in;   // client to hub
    CbcChain out;  // hub to client
    bool seen_cipher = false;
  };
  StreamState& State(uint32_t stream);
  void Handle(uint32_t transport_stream, HubFrame frame);
  void Emit(uint32_t stream, const HubFrame& frame);

  mutable std::recursive_mutex mutex_;
  HeadForm form_;
  std::string secret_;
  std::string rand_;
  Output output_;
  std::map<uint16_t, Handler> handlers_;
  std::map<uint16_t, std::deque<Handler>> script_;
  std::map<uint32_t, FrameReader> readers_;
  std::map<uint32_t, bool> broken_;
  std::map<uint32_t, StreamState> streams_;
  std::vector<Received> received_;
};

}  // namespace hubtest

#endif  // VEXO_TESTS_SERVERS_ACCESSHUB_ACCESS_HUB_CORE_H_
