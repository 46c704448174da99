// The encoders of the avertp control commands this system sends. Each holds
// its argument values (texts and byte ranges by pointer, not owned: they
// must live until Encode) and writes the whole packet: the 24-byte command
// head (packet header for the channel to stamp, flags, command number,
// request id 0 for the command sender to fill) and the payload. Encode
// returns the bytes written, or -1 when they do not fit. Nothing allocates.
//
// Flags: 2 (no acknowledgement) for the session commands 11, 32, 55, 77, 88;
// 3 (acknowledged) for the stream commands 101, 111, 604, 701, 703, 704,
// 750, 751, 752.
#ifndef VEXO_COMP_LIB_FORMAT_CMD_ENCODERS_H_
#define VEXO_COMP_LIB_FORMAT_CMD_ENCODERS_H_

#include <cstdint>

#include "comp/core/cs_cmd_enc.h"
#include "comp/lib_format/cmd_params.h"

namespace AVE {

// The eight bytes that open a client hello: 00 63 70 74 72 65 76 61.
constexpr uint64_t kClientHelloMagic = 0x0063707472657661ull;
constexpr const char* kClientName = "cs-client";
constexpr uint8_t kClientTrailer = 67;

// 11: magic, connect_time, nonce, client name, trailing byte.
class CCmdEncClientHello : public CS::ICmdEnc {
 public:
  CCmdEncClientHello(uint32_t connect_time, uint64_t nonce, const char* name = kClientName,
                     uint8_t trailer = kClientTrailer)
      : connect_time_(connect_time), nonce_(nonce), name_(name), trailer_(trailer) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint32_t connect_time_;
  uint64_t nonce_;
  const char* name_;
  uint8_t trailer_;
};

// 32: the handshake values, the client name, the trailing byte, the client
// protocol version, the public key record and the early request (blobs),
// and a checksum (XXH32 of bytes 24 to the end, computed with the checksum
// itself 0) right after the client name.
struct CreateSessionArgs {
  uint32_t connect_time = 0;
  uint32_t reserved = 0;
  uint32_t token_d = 0;
  uint64_t nonce = 0;
  uint64_t token_e = 0;
  uint32_t token_b = 0;
  uint32_t random_1 = 0;
  uint32_t random_2 = 0;
  const char* name = kClientName;
  uint8_t trailer = kClientTrailer;
  uint8_t client_protocol_version = 0;
  const uint8_t* public_key = nullptr;
  int public_key_length = 0;
  const uint8_t* early_request = nullptr;
  int early_request_length = 0;
};

class CCmdEncCreateSession : public CS::ICmdEnc {
 public:
  explicit CCmdEncCreateSession(const CreateSessionArgs& args) : args_(args) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  CreateSessionArgs args_;
};

// 55: send_time, a u16, a byte and the owner's flag (this system: 0, 0).
class CCmdEncSessionHeartBeat1 : public CS::ICmdEnc {
 public:
  CCmdEncSessionHeartBeat1(uint32_t send_time, uint16_t word, uint8_t byte, uint8_t flag)
      : send_time_(send_time), word_(word), byte_(byte), flag_(flag) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint32_t send_time_;
  uint16_t word_;
  uint8_t byte_;
  uint8_t flag_;
};

// 77: the echoes of heartbeat 2, this packet's send time, the receive loss.
class CCmdEncSessionHeartBeat3 : public CS::ICmdEnc {
 public:
  CCmdEncSessionHeartBeat3(uint32_t send_time_echo, uint32_t server_value_echo, uint32_t send_time,
                           uint8_t loss)
      : send_time_echo_(send_time_echo),
        server_value_echo_(server_value_echo),
        send_time_(send_time),
        loss_(loss) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint32_t send_time_echo_;
  uint32_t server_value_echo_;
  uint32_t send_time_;
  uint8_t loss_;
};

// 88: send time, code, reason text ("bye").
class CCmdEncCloseSession : public CS::ICmdEnc {
 public:
  CCmdEncCloseSession(uint32_t send_time, uint32_t code, const char* reason)
      : send_time_(send_time), code_(code), reason_(reason) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint32_t send_time_;
  uint32_t code_;
  const char* reason_;
};

// 101: the publish parameters.
class CCmdEncPublish : public CS::ICmdEnc {
 public:
  CCmdEncPublish(const CmdStreamTexts& texts, int8_t option_a, int8_t option_b)
      : texts_(texts), option_a_(option_a), option_b_(option_b) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  CmdStreamTexts texts_;
  int8_t option_a_;
  int8_t option_b_;
};

// 111: the play parameters.
class CCmdEncPlay : public CS::ICmdEnc {
 public:
  CCmdEncPlay(const CmdStreamTexts& texts, int8_t option_a, uint8_t option_b, uint32_t option_c,
              const StreamPathInfo* paths, uint8_t play_mode)
      : texts_(texts),
        option_a_(option_a),
        option_b_(option_b),
        option_c_(option_c),
        paths_(paths),
        play_mode_(play_mode) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  CmdStreamTexts texts_;
  int8_t option_a_;
  uint8_t option_b_;
  uint32_t option_c_;
  const StreamPathInfo* paths_;
  uint8_t play_mode_;
};

// Commands whose payload is a few bytes or words, all acknowledged.
// 701: ability_a, ability_b (this system: 5, 20).
class CCmdEncSinkAbility : public CS::ICmdEnc {
 public:
  CCmdEncSinkAbility(uint8_t ability_a, uint8_t ability_b) : a_(ability_a), b_(ability_b) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint8_t a_;
  uint8_t b_;
};

// 703: one byte (1).
class CCmdEncRequestPoster : public CS::ICmdEnc {
 public:
  explicit CCmdEncRequestPoster(uint8_t value) : value_(value) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint8_t value_;
};

// 704: three u32.
class CCmdEncMetadata : public CS::ICmdEnc {
 public:
  CCmdEncMetadata(uint32_t value_1, uint32_t value_2, uint32_t value_3)
      : v1_(value_1), v2_(value_2), v3_(value_3) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint32_t v1_;
  uint32_t v2_;
  uint32_t v3_;
};

// 604: the stream alignment byte.
class CCmdEncStreamPropertyUpdate : public CS::ICmdEnc {
 public:
  explicit CCmdEncStreamPropertyUpdate(uint8_t alignment) : alignment_(alignment) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint8_t alignment_;
};

// 750: the device status block.
class CCmdEncStreamStatus : public CS::ICmdEnc {
 public:
  explicit CCmdEncStreamStatus(const DeviceStatus& status) : status_(status) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  DeviceStatus status_;
};

// 751: two bytes.
class CCmdEncActiveVideoPlay : public CS::ICmdEnc {
 public:
  CCmdEncActiveVideoPlay(uint8_t a, uint8_t b) : a_(a), b_(b) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint8_t a_;
  uint8_t b_;
};

// 752: one byte.
class CCmdEncActiveAudioPlay : public CS::ICmdEnc {
 public:
  explicit CCmdEncActiveAudioPlay(uint8_t a) : a_(a) {}
  int Encode(uint8_t* buffer, int capacity) override;

 private:
  uint8_t a_;
};

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_CMD_ENCODERS_H_
