// The local avertp media server's session logic, without a transport: the
// handshake (server hello with or without its address tail; session info 42
// or 43; announced versions 0x21, 66, 67), acknowledgements with duplicate
// filtering, heartbeat 2 replies carrying the uplink loss measured from the
// client's running sequence numbers (or a loss set by the test), answers to
// publish (101: 102 or 103) and play (111: 112 or 113), also when they ride
// in create session (answered in a session info 43), counting of filler
// packets (kind 0) and of the rate requests they carry, downlink fillers
// sent back at a requested rate, stream commands the
// test sends (601-604, 701, 704, 750), auth
// requests (760) and the check of their answers (761) against the public key
// that create session carried, close session, and counters of what arrived.
// Fault switches make it misbehave on purpose.
//
// A transport (avertp_test_server.h) feeds it each client packet with the
// peer's key and address, and gives it a send function for its replies and
// its own requests.
//
// Threads: every entry point takes the core's lock; the send function is
// called under it.
#ifndef VEXO_TESTS_SERVERS_AVERTP_AVERTP_SERVER_CORE_H_
#define VEXO_TESTS_SERVERS_AVERTP_AVERTP_SERVER_CORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "servers/avertp/avertp_server_wire.h"

namespace avertp_server {

struct Options {
  bool hello_tail = true;         // server hello with address, port, version
  int session_info = 42;          // 42 or 43
  bool session_info_tail = true;  // 42 with its checksum and version
  uint8_t version = 67;           // announced version
  uint32_t first_session_id = 0x1001;
  uint8_t channel_id = 7;  // channel id byte of session info
  int uplink_loss = -1;    // heartbeat 2's uplink loss; -1: measured
  Bytes early_reply;       // the blob of session info 43
  std::string description = "avertp-test";
  // Publish is answered with 102 or 103, play with 112 or 113; 0: no answer.
  uint32_t publish_answer = 102;
  uint32_t play_answer = 112;
  std::string deny_reason = "nope";  // the blob of 103 and 113
  Bytes play_status;                 // the device status block of 112
  // Each valid rate request R (kbit/s) from a session that is up is answered
  // with downlink fillers worth R over the time since that session's last
  // request (at most 500 ms; the first request only starts the clock), in
  // packets of 600-1000 payload bytes. Every Nth of them is left out
  // (0: none), its sequence number skipped, so the player sees a loss of 1/N.
  int rate_reply_skip = 0;
};

struct Faults {
  int drop_hellos = 0;                 // leave the next N client hellos unanswered
  int drop_creates = 0;                // likewise create sessions
  bool wrong_nonce = false;            // echo another nonce
  bool wrong_connect_time = false;     // echo another connect time in the hello
  uint32_t fail_session = 0;           // not 0: answer create session with 44 and this code
  bool stop_heartbeats = false;        // leave heartbeat 1 unanswered
  bool repeat_request_ids = false;     // every server request carries id 1
  bool truncate_session_info = false;  // a 43 whose blob is cut short
};

using PeerKey = uint64_t;

class Core {
 public:
  using Send = std::function<void(PeerKey, const Bytes&)>;

  explicit Core(Send send) : send_(std::move(send)) {}

  void SetOptions(const Options& options);
  void SetFaults(const Faults& faults);
  // Called with each filler packet as it arrives (benches time them); under
  // the core's lock, on the server's thread.
  using FillerObserver = std::function<void(const uint8_t* packet, size_t length)>;
  void SetFillerObserver(FillerObserver observer);

  // One client packet from `peer` (`ip` and `port` as the server sees them,
  // host order).
  void Handle(PeerKey peer, uint32_t ip, uint16_t port, const uint8_t* p, size_t n);
  // The peer went away (TCP).
  void Forget(PeerKey peer);

  // Sends an auth request with `token` to the session of the peer whose
  // session is newest; the address and port as the server saw them. false
  // without a session.
  bool SendAuthRequest(const Bytes& token);
  // Sends `command` (a stream command: 601-604, 701, 704, 750) with
  // `payload` and `request_id` (0: the session's next) to the newest
  // session. false without a session.
  bool SendStreamCommand(uint32_t command, const Bytes& payload, uint32_t request_id = 0);

  // Counters.
  int Count(uint32_t command);  // client requests of each command
  int Acks();                   // acknowledgements sent
  int Duplicates();             // repeated acknowledged requests
  int AuthVerified();
  int AuthRejected();
  int Sessions();  // sessions created
  uint32_t LastSessionId();
  int LastUplinkLoss();  // in the last heartbeat 2, -1 before
  int LastClientLoss();  // in the last heartbeat 3, -1 before
  std::string LastCloseReason();
  int LastCreateProtocolVersion();
  Bytes LastPublicKey();
  int EarlyRequests(uint32_t command);  // publish / play inside create session
  int LastPlayMode();                   // -1 before a play
  // Filler packets (kind 0): their count, payload bytes, largest whole
  // packet, the last rate request (kbit/s) whose checksum held (-1 none) and
  // the requests whose checksum failed.
  int FillerPackets();
  int64_t FillerBytes();
  int LargestFiller();
  int64_t LastRateRequest();
  int BadRateRequests();
  // Downlink fillers sent in reply to rate requests, and their payload bytes.
  int RateReplyPackets();
  int64_t RateReplyBytes();

 private:
  struct Session {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint64_t nonce = 0;
    uint32_t connect_time = 0;
    uint64_t token_e = 0;
    uint32_t token_d = 0;
    uint32_t token_b = 0;
    uint32_t session_id = 0;
    bool up = false;
    uint8_t version = 0;
    Bytes public_key;
    uint16_t next_seq = 0;
    uint32_t next_request_id = 1;
    std::set<uint32_t> acked;
    // Uplink loss from the running sequence, counted from the first packet
    // after the session came up.
    bool tracking = false;
    uint16_t base_seq = 0;
    int highest = -1;
    int received = 0;
    // Rate-request replies.
    bool rate_clock = false;
    uint32_t last_rate_ms = 0;
    int64_t rate_budget = 0;
    int rate_fillers = 0;
  };

  Writer Packet(Session* s, uint32_t command);
  void Emit(PeerKey peer, Session* s, Writer w);
  void OnClientHello(PeerKey peer, Session* s, const Head& head, Reader r);
  void OnCreateSession(PeerKey peer, Session* s, const uint8_t* p, size_t n, Reader r);
  void OnHeartBeat1(PeerKey peer, Session* s, Reader r);
  void OnAuthResponse(Session* s, Reader r);
  void OnStreamRequest(PeerKey peer, Session* s, uint32_t command, const uint8_t* p, size_t n);
  Bytes EarlyReply(uint16_t command) const;
  void OnFiller(PeerKey peer, const uint8_t* p, size_t n);
  void ReplyToRate(PeerKey peer, Session* s, uint32_t kbps);
  void TrackSequence(Session* s, uint16_t seq);
  int UplinkLoss(const Session& s) const;
  static uint32_t NowMs();

  std::mutex mutex_;
  Send send_;
  FillerObserver filler_observer_;
  Options options_;
  Faults faults_;
  std::map<PeerKey, Session> sessions_;
  PeerKey newest_ = 0;
  bool any_session_ = false;
  uint32_t next_session_id_ = 0;
  std::map<uint32_t, int> counts_;
  int acks_ = 0;
  int duplicates_ = 0;
  int auth_verified_ = 0;
  int auth_rejected_ = 0;
  int sessions_created_ = 0;
  uint32_t last_session_id_ = 0;
  int last_uplink_loss_ = -1;
  int last_client_loss_ = -1;
  std::string last_close_reason_;
  int last_protocol_version_ = -1;
  Bytes last_public_key_;
  std::map<uint32_t, int> early_requests_;
  int last_play_mode_ = -1;
  int filler_packets_ = 0;
  int64_t filler_bytes_ = 0;
  int largest_filler_ = 0;
  int64_t last_rate_request_ = -1;
  int bad_rate_requests_ = 0;
  int rate_reply_packets_ = 0;
  int64_t rate_reply_bytes_ = 0;
};

// Checks an ECDSA signature over secp128r1 as the client makes it: the
// message's first 16 bytes (zero-padded) as the digest, `signature` as 0x10,
// r, s; `public_key` the 17-byte compressed point. OpenSSL verifies.
bool VerifySignature(const Bytes& public_key, const Bytes& message, const Bytes& signature);

}  // namespace avertp_server

#endif  // VEXO_TESTS_SERVERS_AVERTP_AVERTP_SERVER_CORE_H_
