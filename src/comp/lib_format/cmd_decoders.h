// Decoders of the avertp control commands that the media server sends (and
// of the stream commands one client sends another). Each takes the whole
// packet and fills the packet header, the command header and the command's
// fields. Results:
//   > 0  the bytes consumed (at least 24);
//   -1   fewer than 24 bytes (no command head);
//   -2   a fixed field, the nonce or a blob is missing or cut short;
//   -3   the checksum of a session info does not match.
// On a failure the fields read so far may have been filled. Nothing
// allocates; the destination areas have fixed sizes, and a blob longer than
// its area is logged ("DoDecodeField error -- buffer small") and read as
// empty. Any thread; no state.
#ifndef VEXO_COMP_LIB_FORMAT_CMD_DECODERS_H_
#define VEXO_COMP_LIB_FORMAT_CMD_DECODERS_H_

#include <cstdint>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/cs_packet_header.h"
#include "comp/lib_format/cmd_params.h"

namespace AVE {

enum CmdDecodeError {
  kDecodeNoHead = -1,
  kDecodeCutShort = -2,
  kDecodeBadChecksum = -3,
};

// The magic of a server hello that carries the external address
// (00 73 70 74 72 65 76 61).
constexpr uint64_t kServerHelloMagic = 0x0073707472657661ull;
// The server version a session info 42 without its tail stands for.
constexpr uint8_t kDefaultServerVersion = 0x21;
// Kept bytes of the session info's early reply and of a denial's reason.
constexpr int kCmdBlobCapacity = 512;
constexpr int kAuthTokenCapacity = 48;

struct CmdDecoded {
  PacketHeader packet;
  CmdHeader cmd;
};

// 21. Each field is read while the packet has it and stays 0 otherwise;
// never fails once the head is there. The description is taken when its
// length is not 0 and it fits (its last byte is then forced to NUL); the
// address, port and version follow it only with kServerHelloMagic.
struct ServerHello : CmdDecoded {
  uint64_t magic = 0;
  uint64_t token_e = 0;
  uint32_t token_d = 0;
  uint32_t token_b = 0;
  uint64_t nonce_echo = 0;
  uint32_t connect_time_echo = 0;
  char description[256] = {};
  uint32_t external_ip = 0;
  uint16_t external_port = 0;
  uint8_t server_version = 0;
};
int DecodeServerHello(const uint8_t* packet, int length, ServerHello* out);

// 42: nonce echo, external address and port, and optionally a checksum
// (XXH32 of bytes 24 to the end with the checksum's own bytes 0) and the
// server version; without them the version is 0x21. A tail of 1 to 4 bytes
// is -2, a wrong checksum -3.
struct SessionInfoAddr : CmdDecoded {
  uint64_t nonce_echo = 0;
  uint32_t external_ip = 0;
  uint16_t external_port = 0;
  uint32_t checksum = 0;
  uint8_t server_version = kDefaultServerVersion;
};
int DecodeSessionInfoAddr(const uint8_t* packet, int length, SessionInfoAddr* out);

// 43: checksum (XXH32 of bytes 28 to the end), nonce echo, early reply blob.
struct SessionInfo : CmdDecoded {
  uint32_t checksum = 0;
  uint64_t nonce_echo = 0;
  uint8_t early_reply[kCmdBlobCapacity] = {};
  int early_reply_length = 0;
};
int DecodeSessionInfo(const uint8_t* packet, int length, SessionInfo* out);

// The early reply inside a session info: u16 command 112 (play begin) with
// ability_a, ability_b, camera state and value, mic state and value,
// speaker state and value; or 102 (publish begin) with nothing more read.
// Takes the blob; returns the bytes read, -2 when a field is missing.
struct EarlyReply {
  uint16_t command = 0;
  uint8_t ability_a = 0;
  uint8_t ability_b = 0;
  uint8_t camera_state = 0;
  uint8_t camera_value = 0;
  uint8_t mic_state = 0;
  uint8_t mic_value = 0;
  uint8_t speaker_state = 0;
  uint8_t speaker_value = 0;
};
int DecodeEarlyReply(const uint8_t* blob, int length, EarlyReply* out);

// 44: the error code.
struct SessionFailed : CmdDecoded {
  uint32_t error_code = 0;
};
int DecodeSessionFailed(const uint8_t* packet, int length, SessionFailed* out);

// 66: send_time echo, server value, uplink loss; server delay and downlink
// loss when at least 3 more bytes follow.
struct HeartBeat2 : CmdDecoded {
  uint32_t send_time_echo = 0;
  uint32_t server_value = 0;
  uint8_t uplink_loss = 0;
  bool has_delay = false;
  uint16_t server_delay_ms = 0;
  uint8_t downlink_loss = 0;
};
int DecodeHeartBeat2(const uint8_t* packet, int length, HeartBeat2* out);

// 103 and 113: a code and the reason blob.
struct StreamDenied : CmdDecoded {
  uint32_t code = 0;
  uint8_t reason[kCmdBlobCapacity] = {};
  int reason_length = 0;
};
int DecodeStreamDenied(const uint8_t* packet, int length, StreamDenied* out);

// 112 and 750: the device status block. Play begin starts from "not told"
// (states 0xFF); stream status keeps the states in *status that the packet
// does not give.
struct DeviceStatusCmd : CmdDecoded {
  DeviceStatus status;
};
int DecodePlayBegin(const uint8_t* packet, int length, DeviceStatusCmd* out);
int DecodeStreamStatus(const uint8_t* packet, int length, DeviceStatusCmd* out);

// 604: the stream alignment byte.
struct StreamPropertyUpdate : CmdDecoded {
  uint8_t alignment = 0;
};
int DecodeStreamPropertyUpdate(const uint8_t* packet, int length, StreamPropertyUpdate* out);

// 701: two ability bytes.
struct SinkAbility : CmdDecoded {
  uint8_t ability_a = 0;
  uint8_t ability_b = 0;
};
int DecodeSinkAbility(const uint8_t* packet, int length, SinkAbility* out);

// 704: two u32 and an optional third (0 when the packet ends after the
// second); 1 to 3 stray bytes after the second are -2.
struct Metadata : CmdDecoded {
  uint32_t value_1 = 0;
  uint32_t value_2 = 0;
  uint32_t value_3 = 0;
};
int DecodeMetadata(const uint8_t* packet, int length, Metadata* out);

// 760: the client's address and port as the server sees them, and the token
// (at most 48 bytes kept).
struct AuthRequest : CmdDecoded {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint8_t token[kAuthTokenCapacity] = {};
  int token_length = 0;
};
int DecodeAuthRequest(const uint8_t* packet, int length, AuthRequest* out);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_CMD_DECODERS_H_
