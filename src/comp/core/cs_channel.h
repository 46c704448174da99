// AVE::CCSChannel: the packet channel of one avertp connection. It stamps the
// connection's header fields on every packet it sends, checks every packet it
// receives, keeps receive-side loss statistics (players only) and hands each
// received packet to one of three receivers: media packets to the media
// receiver, control requests to the request receiver (CCSCmdReceiver) and
// acknowledgements to the acknowledgement receiver (CCSCmdSender).
//
// Sequence numbering follows the header version that the server announces:
// 0x21 makes the channel number every packet it sends with one running
// sequence and track one window of what it receives; any other value (67 at
// construction) leaves each writer's own per-kind sequence in place and
// tracks each kind apart.
//
// Session id: before the server confirms the session, outgoing packets carry
// the session id last read from an incoming packet (0xFFFFFF until one
// arrives); from ConfirmSession on, the confirmed id.
//
// Threads: the channel takes no lock. OnReceivePacket runs on one receive
// thread at a time (the transport's); Reset releases that binding, so the
// next connection's thread may take over (checked in debug builds).
// SendPacket may be called from any thread, concurrently: the fields it reads
// and the running sequence number are atomic. The setters are called while
// the transport is stopped or from its own thread.
#ifndef VEXO_COMP_CORE_CS_CHANNEL_H_
#define VEXO_COMP_CORE_CS_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "comp/core/cs_loss_tracker.h"
#include "comp/core/cs_packet_header.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_callback.h"
#include "platform/thread_check.h"

namespace AVE {

// (context, packet bytes, length) -> int: a receiver of control packets, and
// the sender of finished packets. The channel stamps packets in place, so
// the send path takes writable bytes.
using CSPacketReceive = CallbackOf<int, const uint8_t*, int>;
using CSPacketSend = CallbackOf<int, uint8_t*, int>;
// (context, the received data buffer) -> int: the media receiver. Plane 0
// holds the packet; the buffer is the transport's and is valid during the
// call only.
using CSMediaReceive = CallbackOf<int, CDataBufferImpl*>;
// (context, bytes, length) -> int: where finished packets go (the
// transport's Send).
using CSWireSend = CallbackOf<int, const uint8_t*, int>;

class CCSChannel {
 public:
  // Header version that selects one running sequence.
  static constexpr uint8_t kSingleSequenceVersion = 0x21;
  static constexpr uint8_t kDefaultHeaderVersion = 67;

  enum Mode { kModeOther = -1, kModeSink = 0, kModeSource = 1 };

  // `name` is kept as given (the owner's name followed by "-channel"). A name
  // beginning with "sink" (any case) makes a sending channel, "src" a
  // receiving one; only a receiving channel keeps loss statistics.
  explicit CCSChannel(const char* name);
  CCSChannel(const CCSChannel&) = delete;
  CCSChannel& operator=(const CCSChannel&) = delete;

  void SetMediaReceive(CSMediaReceive receive) { media_receive_ = receive; }
  void SetRequestReceive(CSPacketReceive receive) { request_receive_ = receive; }
  void SetAckReceive(CSPacketReceive receive) { ack_receive_ = receive; }
  void SetSend(CSWireSend send) { send_ = send; }

  // The low byte goes on the wire (0 at construction; the connection sets 1).
  void SetChannelId(uint32_t id) { channel_id_.store(id, std::memory_order_relaxed); }
  // Announced by the server; a reset leaves it.
  void SetHeaderVersion(uint8_t version) {
    header_version_.store(version, std::memory_order_relaxed);
  }
  // The server confirmed the session: every later packet carries `session_id`.
  void ConfirmSession(uint32_t session_id);
  // A new connection attempt: no session (0xFFFFFF, not confirmed, none seen),
  // sequence 0, both loss windows restart. Header version and channel id stay.
  void Reset();

  // Stamps the finished packet in `packet` (at least 12 bytes) and hands it to
  // the send callback; returns the callback's result, -1 for a packet shorter
  // than 12 bytes. A client hello (kind 1, command 11) carries random values
  // in place of the connection's fields and leaves the sequence alone; any
  // other packet gets the running sequence (header version 0x21 only), the
  // channel id, the session id; every packet gets the engine clock.
  int SendPacket(uint8_t* packet, int length);

  // The transport's receive callback: `buffer` plane 0 holds one packet from
  // `peer_ip`:`peer_port` (used in logs only). Returns what the receiver that
  // takes the packet returns; 0 when the packet is dropped (shorter than 12
  // bytes, another version, a control packet shorter than 24 bytes: each
  // with a warning).
  int OnReceivePacket(CDataBufferImpl* buffer, uint32_t peer_ip, uint16_t peer_port);

  // The receive loss that the heartbeat reports, in 1/256 units.
  uint8_t ReceiveLoss() const;

  const std::string& name() const { return name_; }
  int mode() const { return mode_; }
  uint8_t header_version() const { return header_version_.load(std::memory_order_relaxed); }
  uint16_t next_seq() const { return next_seq_.load(std::memory_order_relaxed); }
  uint32_t session_id() const { return session_id_.load(std::memory_order_relaxed); }
  bool session_fixed() const { return session_fixed_.load(std::memory_order_relaxed); }
  const CSeqLossTracker& single_tracker() const { return single_tracker_; }
  const CMediaLossTracker& kind_trackers() const { return kind_trackers_; }

 private:
  void TrackLoss(const uint8_t* p, int length);
  void TrackSession(const uint8_t* p, int length);

  const std::string name_;
  std::atomic<uint32_t> session_id_{kNoSessionId};
  std::atomic<uint32_t> channel_id_{0};
  std::atomic<uint16_t> next_seq_{0};
  CSMediaReceive media_receive_;
  CSPacketReceive request_receive_;
  CSPacketReceive ack_receive_;
  CSWireSend send_;
  const int mode_;
  CSeqLossTracker single_tracker_{0, 500};
  CMediaLossTracker kind_trackers_;
  std::atomic<uint8_t> header_version_{kDefaultHeaderVersion};
  std::atomic<bool> session_fixed_{false};
  // Receive thread only (reset while the transport is stopped).
  bool session_seen_ = false;
  std::atomic<uint32_t> last_session_id_{kNoSessionId};
  vexo::platform::ThreadChecker receive_thread_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_CHANNEL_H_
