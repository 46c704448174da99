/*
 * Encodes the client's control commands. Each encoder writes the 24-byte command head through
 * Head, then writes its fields in order through a CmdWriter. Done turns the writer's state into
 * the byte count, or -1 when ok() is false. Encoders pass kPlain or kAcked; the latter adds the
 * ack-wanted flag. Publish and play hand their work to CFmtCmdPublish and CFmtCmdPlay, and create
 * session patches a checksum in after all its fields are written.
 */
#include "comp/lib_format/cmd_encoders.h"

#include "comp/core/cs_cmd_header.h"
#include "comp/core/cs_wire.h"

namespace AVE {
namespace {

constexpr uint8_t kPlain = kCmdFlagRequest;
constexpr uint8_t kAcked = kCmdFlagRequest | kCmdFlagAckWanted;

// A writer placed after the command head, or a refused one when the head
// does not fit.
CmdWriter Head(uint8_t* buffer, int capacity, uint8_t flags, uint32_t command) {
  // When the head cannot be written, a writer with capacity 0 is returned already failed, so the
  // encoder's later calls still end in -1 from Done.
  if (buffer == nullptr || EncodeCmdHead(buffer, capacity, flags, command) < 0) {
    CmdWriter refused(buffer, 0);
    refused.Fail();
    return refused;
  }
  return CmdWriter(buffer, capacity, kCmdHeadSize);
}

int Done(const CmdWriter& w) { return w.ok() ? w.pos() : -1; }

}  // namespace

int CCmdEncClientHello::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kPlain, kCmdClientHello);
  w.U64(kClientHelloMagic);
  w.U32(connect_time_);
  w.U64(nonce_);
  w.Text(name_);
  w.Byte(trailer_);
  return Done(w);
}

int CCmdEncCreateSession::Encode(uint8_t* buffer, int capacity) {
  const CreateSessionArgs& a = args_;
  CmdWriter w = Head(buffer, capacity, kPlain, kCmdCreateSession);
  w.U32(a.connect_time);
  w.U32(a.reserved);
  w.U32(a.token_d);
  w.U64(a.nonce);
  w.U64(a.token_e);
  w.U32(a.token_b);
  w.U32(a.random_1);
  w.U32(a.random_2);
  w.Text(a.name);
  // The checksum's offset is remembered, and a zero placeholder is written there first.
  const int checksum_at = w.pos();
  w.U32(0);
  w.Byte(a.trailer);
  w.Byte(a.client_protocol_version);
  w.Blob(a.public_key, a.public_key_length);
  w.Blob(a.early_request, a.early_request_length);
  // Without this check, a cut-short packet would be hashed and patched.
  if (!w.ok()) return -1;
  // The hash runs over bytes 24 to the end, with the placeholder still zero, and the result then
  // replaces the placeholder.
  const uint32_t checksum =
      CmdChecksum(buffer + kCmdHeadSize, static_cast<size_t>(w.pos() - kCmdHeadSize));
  wire::PutU32(buffer + checksum_at, checksum);
  return w.pos();
}

int CCmdEncSessionHeartBeat1::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kPlain, kCmdHeartBeat1);
  w.U32(send_time_);
  w.U16(word_);
  w.Byte(byte_);
  w.Byte(flag_);
  return Done(w);
}

int CCmdEncSessionHeartBeat3::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kPlain, kCmdHeartBeat3);
  w.U32(send_time_echo_);
  w.U32(server_value_echo_);
  w.U32(send_time_);
  w.Byte(loss_);
  return Done(w);
}

int CCmdEncCloseSession::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kPlain, kCmdCloseSession);
  w.U32(send_time_);
  w.U32(code_);
  w.Text(reason_);
  return Done(w);
}

int CCmdEncPublish::Encode(uint8_t* buffer, int capacity) {
  // The stored texts and options are passed straight to CFmtCmdPublish, which returns the length.
  return CFmtCmdPublish::Encode(buffer, capacity, texts_, option_a_, option_b_);
}

// The texts, options, paths and play mode are all passed to CFmtCmdPlay.
int CCmdEncPlay::Encode(uint8_t* buffer, int capacity) {
  return CFmtCmdPlay::Encode(buffer, capacity, texts_, option_a_, option_b_, option_c_, paths_,
                             play_mode_);
}

int CCmdEncSinkAbility::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdSinkAbility);
  w.Byte(a_);
  w.Byte(b_);
  return Done(w);
}

int CCmdEncRequestPoster::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdRequestPoster);
  w.Byte(value_);
  return Done(w);
}

int CCmdEncMetadata::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdMetadata);
  w.U32(v1_);
  w.U32(v2_);
  w.U32(v3_);
  return Done(w);
}

int CCmdEncStreamPropertyUpdate::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdStreamPropertyUpdate);
  w.Byte(alignment_);
  return Done(w);
}

int CCmdEncStreamStatus::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdStreamStatus);
  // EncodeDeviceStatus writes the status block through the same writer, so a failure there also
  // makes Done return -1.
  EncodeDeviceStatus(&w, status_);
  return Done(w);
}

int CCmdEncActiveVideoPlay::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdActiveVideoPlay);
  w.Byte(a_);
  w.Byte(b_);
  return Done(w);
}

int CCmdEncActiveAudioPlay::Encode(uint8_t* buffer, int capacity) {
  CmdWriter w = Head(buffer, capacity, kAcked, kCmdActiveAudioPlay);
  w.Byte(a_);
  return Done(w);
}

}  // namespace AVE
