// CTCPClientConnWrapper: the datagram client connection over TCP. Each
// datagram travels as one frame on the byte stream:
//   byte 0     0xA6
//   byte 1     header length: 4 when sending; on receipt the payload starts
//              at this offset (at most 64)
//   bytes 2-3  payload length, big-endian: at most 2044 sent, 2048 accepted
//   then the payload.
// A received frame with another magic, a header length above 64 or a payload
// length above 2048, or a frame of no bytes at all (header length and
// payload length both 0, which would never move the scan on), makes the scan
// give up: the bytes held are dropped and
// the connection stays up.
//
// Thread rules: see client_conn.h. The inner connection's worker runs the
// de-framing and the callbacks; sends are serialised by the wrapper's lock.
#ifndef VEXO_COMP_CORE_TCP_CLIENT_CONN_WRAPPER_H_
#define VEXO_COMP_CORE_TCP_CLIENT_CONN_WRAPPER_H_

#include <cstdint>

#include "comp/core/client_conn.h"
#include "comp/core/data_buffer.h"
#include "comp/core/ref_obj.h"
#include "comp/core/tcp_client_conn.h"

namespace AVE {

// Scans `bytes` for whole frames and calls deliver(payload, length) for each
// one; returns the bytes of whole frames, or -1 when a header is bad.
// `deliver` is CallbackOf<int, const uint8_t*, int>.
int ScanFrames(const uint8_t* bytes, int length, CallbackOf<int, const uint8_t*, int> deliver);

class CTCPClientConnWrapper : public CClientConn {
 public:
  static constexpr uint8_t kMagic = 0xA6;
  static constexpr int kHeaderLength = 4;
  static constexpr int kMaxSendPayload = 2044;
  static constexpr int kMaxRecvPayload = 2048;
  static constexpr int kMaxHeaderLength = 64;

  explicit CTCPClientConnWrapper(int kind);
  ~CTCPClientConnWrapper() override;

  int ClearSendQueue() override { return 0; }
  // Stops the inner connection, starts it under `name` and connects it to
  // the server. 0, or the inner Start's or Connect's failure.
  int Start(const char* name) override;
  int SetFailFast() override { return inner_.SetFailFast(); }
  int Stop() override { return inner_.Stop(); }
  // len + 4 when the frame went out; -1 for more than 2044 bytes or a failed
  // send.
  int Send(const uint8_t* data, int len) override;
  int MarkClosing() override;
  void Wake() override { inner_.Wake(); }

 private:
  static int OnInnerConnected(void* self);
  static int OnInnerClosed(void* self);
  static int OnInnerTimeout(void* self);
  static int OnInnerSendBlocked(void* self);
  static int OnInnerData(void* self, const uint8_t* bytes, int length);
  static int DeliverFrame(void* self, const uint8_t* payload, int length);

  CTCPClientConn inner_;
  CPooledDataBuffer frame_buffer_;  // the inner worker's
  CCritSec send_lock_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_TCP_CLIENT_CONN_WRAPPER_H_
