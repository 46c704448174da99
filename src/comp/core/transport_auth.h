// CTransportAuth: answers the media server's authentication request
// (command 760) on one control connection. The token and the client's
// address and port as the server reports them are signed with the
// process-wide signer (ecdsa_signer.h) and sent back as command 761:
//   bytes 0-23   control head (flags 0x02, command 761)
//   bytes 24-27  address, 28-29 port (big-endian, as in the request)
//   bytes 30-31  token length n (little-endian), then the token
//   then the signature length m (little-endian) and the signature.
// The signed message is the token, then the address as a 32-bit and the
// port as a 16-bit little-endian number.
// Threads: Init on the owner's thread before the connection runs; the rest
// on the control connection's receive thread.
#ifndef VEXO_COMP_CORE_TRANSPORT_AUTH_H_
#define VEXO_COMP_CORE_TRANSPORT_AUTH_H_

#include <cstdint>

#include "comp/core/engine_callback.h"

namespace AVE {

class CTransportAuth {
 public:
  // Sends a finished packet: (context, bytes, length) -> result.
  using SendFunction = CallbackOf<int, const uint8_t*, int>;
  // Tokens longer than this are not answered.
  static constexpr int kMaxToken = 42;
  static constexpr int kMaxResponse = 256;

  // Stores the send function and keys the process-wide signer (made on
  // first use). 0, or -1 when no key can be made.
  int Init(SendFunction send);
  void SetSession(uint32_t session_id, uint32_t session_value) {
    session_id_ = session_id;
    session_value_ = session_value;
  }
  // The client's address and port as the server reported them.
  void SetSessionAddress(uint32_t ip, uint16_t port);
  // Signs and sends the answer; 0 when sent, -1 when nothing was sent.
  int OnAuthRequest(uint32_t ip, uint16_t port, const uint8_t* token, int token_length);

  // Builds the 761 packet into `out` (kMaxResponse bytes): its length, or -1
  // when it does not fit.
  static int EncodeResponse(uint32_t ip, uint16_t port, const uint8_t* token, int token_length,
                            const uint8_t* signature, int signature_length, uint8_t* out);

  uint32_t session_ip() const { return ip_; }
  uint16_t session_port() const { return port_; }

 private:
  SendFunction send_;
  uint32_t session_id_ = 0;
  uint32_t session_value_ = 0;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_TRANSPORT_AUTH_H_
