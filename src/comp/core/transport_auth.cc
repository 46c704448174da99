/*
 * Answers an authentication request: OnAuthRequest checks the token, signs the token with the
 * reported address and port, and hands the signature to EncodeResponse, which lays out the 761
 * packet; the stored send function then delivers it. Init must run first, since it both stores the
 * send function and keys the signer. The signer and its lock are shared by every connection, so
 * each use of the signer holds SharedSignerLock.
 */
#include "comp/core/transport_auth.h"

#include <cstring>
#include <mutex>

#include "comp/core/cs_cmd_header.h"
#include "comp/core/ecdsa_signer.h"
#include "comp/core/engine_log.h"

namespace AVE {

// Returns GenerateKey's result unchanged; the lock keeps key generation from overlapping another
// connection's Init or Sign.
int CTransportAuth::Init(SendFunction send) {
  send_ = send;
  std::lock_guard<std::mutex> lock(SharedSignerLock());
  return SharedSigner()->GenerateKey();
}

void CTransportAuth::SetSessionAddress(uint32_t ip, uint16_t port) {
  LogPrintLevel(kLogDebug, "[DEBUG] auth -- %p client set session ip and port:[%d/%d -> %08X:%u]\n",
                static_cast<void*>(this), static_cast<int>(session_id_),
                static_cast<int>(session_value_), ip, port);
  ip_ = ip;
  port_ = port;
}

int CTransportAuth::EncodeResponse(uint32_t ip, uint16_t port, const uint8_t* token,
                                   int token_length, const uint8_t* signature, int signature_length,
                                   uint8_t* out) {
  // 34 is the 24-byte head plus 4 address bytes, 2 port bytes and two 2-byte length fields; a
  // 42-byte token and a 72-byte signature give 148, within 256.
  if (token_length < 0 || signature_length < 0 ||
      token_length + signature_length + 34 > kMaxResponse) {
    return -1;
  }
  if (EncodeCmdHead(out, kMaxResponse, kCmdFlagRequest, kCmdAuthResponse) != kCmdHeadSize)
    return -1;
  uint8_t* p = out + kCmdHeadSize;
  *p++ = static_cast<uint8_t>(ip >> 24);
  *p++ = static_cast<uint8_t>(ip >> 16);
  *p++ = static_cast<uint8_t>(ip >> 8);
  *p++ = static_cast<uint8_t>(ip);
  *p++ = static_cast<uint8_t>(port >> 8);
  *p++ = static_cast<uint8_t>(port);
  *p++ = static_cast<uint8_t>(token_length);
  *p++ = static_cast<uint8_t>(token_length >> 8);
  if (token_length > 0) std::memcpy(p, token, static_cast<size_t>(token_length));
  p += token_length;
  *p++ = static_cast<uint8_t>(signature_length);
  *p++ = static_cast<uint8_t>(signature_length >> 8);
  if (signature_length > 0) std::memcpy(p, signature, static_cast<size_t>(signature_length));
  p += signature_length;
  return static_cast<int>(p - out);
}

int CTransportAuth::OnAuthRequest(uint32_t ip, uint16_t port, const uint8_t* token,
                                  int token_length) {
  void* self = this;
  // A request from a different address or port than the recorded one is still answered, but it is
  // logged as a warning and adopted as the session address.
  if (ip == ip_ && port == port_) {
    LogPrintLevel(kLogDebug, "[DEBUG] auth -- %p client recv auth req[%08X:%u] token size:%d\n",
                  self, ip, port, token_length);
  } else {
    LogPrintLevel(kLogWarning, "[WARNING] auth -- %p client recv auth req[%08X:%u] token size:%d\n",
                  self, ip, port, token_length);
    ip_ = ip;
    port_ = port;
  }
  if (token_length < 0 || token_length > kMaxToken || (token_length > 0 && token == nullptr)) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p client recv auth req token buffer size error\n",
                  self);
    return -1;
  }
  // Room for the largest accepted token plus 6 bytes. With ip 0x0A000001 the tail is 01 00 00 0A,
  // the reverse of the packet's 0A 00 00 01.
  uint8_t message[kMaxToken + 6];
  if (token_length > 0) std::memcpy(message, token, static_cast<size_t>(token_length));
  uint8_t* tail = message + token_length;
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(ip >> (8 * i));
  tail[4] = static_cast<uint8_t>(port);
  tail[5] = static_cast<uint8_t>(port >> 8);

  uint8_t signature[80];
  // On entry this is the buffer's size; Sign rewrites it with the signature's real length.
  int signature_length = sizeof(signature);
  {
    // The lock is held only around Sign, not while the packet is built or sent.
    std::lock_guard<std::mutex> lock(SharedSignerLock());
    if (SharedSigner()->Sign(message, token_length + 6, signature, &signature_length) != 0) {
      return -1;
    }
  }
  uint8_t packet[kMaxResponse];
  const int length =
      EncodeResponse(ip, port, token, token_length, signature, signature_length, packet);
  if (length < 0) return -1;
  LogPrintLevel(kLogDebug,
                "[DEBUG] auth -- %p client send auth rsp[%08X:%u] token size:%d, rsp signature "
                "size:%d\n",
                self, ip, port, token_length, signature_length);
  send_.Call(packet, length);
  return 0;
}

}  // namespace AVE
