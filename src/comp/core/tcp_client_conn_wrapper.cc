/*
 * Carries datagrams over the TCP stream as length-prefixed frames. Send builds one frame per
 * datagram and hands it to the inner connection under the wrapper's lock. Received bytes flow from
 * the inner worker through OnInnerData to ScanFrames, which calls DeliverFrame once for each whole
 * frame. DeliverFrame copies the payload into a pooled buffer before passing it to the owner's
 * on_data callback. The inner connection's other callbacks are forwarded to the wrapper's
 * callbacks.
 */
#include "comp/core/tcp_client_conn_wrapper.h"

#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

int ScanFrames(const uint8_t* bytes, int length, CallbackOf<int, const uint8_t*, int> deliver) {
  // Fewer than 5 bytes cannot hold a header and a byte of payload, so nothing is consumed yet.
  if (length < 5) return 0;
  int consumed = 0;
  while (length - consumed > 4) {
    const uint8_t* frame = bytes + consumed;
    const int header = frame[1];
    const int payload = (frame[2] << 8) | frame[3];
    if (frame[0] != CTCPClientConnWrapper::kMagic ||
        header > CTCPClientConnWrapper::kMaxHeaderLength ||
        payload > CTCPClientConnWrapper::kMaxRecvPayload || header + payload == 0) {
      LogPrint("[ERROR] tcp recv error abort, len: %d\n", length);
      return -1;
    }
    // A partial frame stays in the receive buffer. With 10 bytes A6 04 00 03 plus 6 more, the
    // first frame uses 4+3=7 bytes, and the 3 left wait for more data.
    if (header + payload > length - consumed) break;
    // The payload starts at the received header length, which can differ from the 4 bytes this
    // side sends.
    deliver.Call(frame + header, payload);
    consumed += header + payload;
  }
  return consumed;
}

CTCPClientConnWrapper::CTCPClientConnWrapper(int kind) : CClientConn(kind) {
  inner_.SetOnConnected(Callback{this, &OnInnerConnected});
  inner_.SetOnClosed(Callback{this, &OnInnerClosed});
  inner_.SetTimeoutProvider(Callback{this, &OnInnerTimeout});
  inner_.SetOnSendBlocked(Callback{this, &OnInnerSendBlocked});
  inner_.SetOnData(CReliableConn::DataCallback{this, &OnInnerData});
}

CTCPClientConnWrapper::~CTCPClientConnWrapper() { inner_.Stop(); }

int CTCPClientConnWrapper::Start(const char* name) {
  // Restarting ends any earlier worker first, so Start may be called again.
  inner_.Stop();
  inner_.SetChannelIndex(channel_index_);
  const int started = inner_.Start(name);
  if (started != 0) return started;
  return inner_.Connect(server_host_.c_str(), static_cast<uint16_t>(server_port_));
}

int CTCPClientConnWrapper::MarkClosing() {
  inner_.SetFailFast();
  return inner_.MarkClosing();
}

int CTCPClientConnWrapper::Send(const uint8_t* data, int len) {
  // The 2044-byte limit keeps the payload within the two length bytes and within the stack frame
  // below.
  if (data == nullptr || len < 0 || len > kMaxSendPayload) return -1;
  uint8_t frame[kHeaderLength + kMaxSendPayload];
  frame[0] = kMagic;
  frame[1] = kHeaderLength;
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
  std::memcpy(frame + kHeaderLength, data, static_cast<size_t>(len));
  // The lock keeps each whole frame together on the stream when several threads send at once.
  CAutoLock lock(&send_lock_);
  if (inner_.Send(frame, len + kHeaderLength) != 0) return -1;
  return len + kHeaderLength;
}

int CTCPClientConnWrapper::OnInnerConnected(void* self) {
  return static_cast<CTCPClientConnWrapper*>(self)->callbacks_.on_connected.Call();
}

int CTCPClientConnWrapper::OnInnerClosed(void* self) {
  return static_cast<CTCPClientConnWrapper*>(self)->callbacks_.on_closed.Call();
}

int CTCPClientConnWrapper::OnInnerTimeout(void* self) {
  auto* w = static_cast<CTCPClientConnWrapper*>(self);
  // Without an owner provider, the inner poll waits at most 100 ms per pass.
  return w->callbacks_.timeout_provider.IsSet() ? w->callbacks_.timeout_provider.Call() : 100;
}

int CTCPClientConnWrapper::OnInnerSendBlocked(void* self) {
  return static_cast<CTCPClientConnWrapper*>(self)->callbacks_.on_send_blocked.Call();
}

int CTCPClientConnWrapper::OnInnerData(void* self, const uint8_t* bytes, int length) {
  return ScanFrames(bytes, length, CallbackOf<int, const uint8_t*, int>{self, &DeliverFrame});
}

int CTCPClientConnWrapper::DeliverFrame(void* self, const uint8_t* payload, int length) {
  auto* w = static_cast<CTCPClientConnWrapper*>(self);
  CDataBufferImpl& b = w->frame_buffer_;
  // At least one byte is reserved, so an empty payload still gets a buffer.
  const int size = length > 0 ? length : 1;
  bool ok;
  if (!b.block[0]) {
    ok = b.Allocate(size) == 0;
  } else {
    // The existing block is resized first; only if that fails is a fresh one allocated.
    ok = b.Resize(size) == 0 || b.Allocate(size) == 0;
  }
  if (ok) {
    b.data[0] = b.block[0]->Data() + b.offset[0];
    std::memcpy(b.data[0], payload, static_cast<size_t>(length));
    b.length[0] = length;
    b.flags = 0;
    w->callbacks_.on_data.Call(&b, 0, static_cast<uint16_t>(w->server_port_));
    return 0;
  }
  LogPrint("[Warnning] tcp -- can not get packet buffer.\n");
  // Without a buffer, the payload is handed over in place, pointing into the receive buffer, and
  // is only valid during the callback.
  CDataBufferImpl in_place;
  in_place.data[0] = const_cast<uint8_t*>(payload);
  in_place.length[0] = length;
  w->callbacks_.on_data.Call(&in_place, 0, static_cast<uint16_t>(w->server_port_));
  return 0;
}

}  // namespace AVE
