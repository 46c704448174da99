// CQuicClientConn: the reliable connection over one stream of the QUIC
// client library (libquic.h). Start makes the library context, Connect opens
// the connection, and once the session is connected a stream is opened and
// on-connected reported. Received stream bytes go to on-data; bytes the
// consumer leaves wait in a receive buffer that doubles as needed, up to
// kMaxBufferCapacity: a delivery that does not fit then disconnects
// ("expand buffer failed").
//
// on-closed is reported once per connection: by the session's close, by a
// library failure to connect, or by Disconnect, whichever comes first. The
// library's read time-out serves as the connection's timer: the time-out
// provider gives its length, and on-timer runs when no datagram arrived for
// that long.
//
// Thread rules: Start, Stop, Connect, Disconnect and Send belong to the
// owner's thread; Disconnect and Send may also run in this connection's
// callbacks. Every library event, and so every callback, runs on the QUIC
// library's worker thread.
#ifndef VEXO_COMP_CORE_QUIC_CLIENT_CONN_H_
#define VEXO_COMP_CORE_QUIC_CLIENT_CONN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "comp/core/recv_buffer.h"
#include "comp/core/reliable_conn.h"

typedef struct quic_context quic_context;

namespace AVE {

class CQuicClientConn : public CReliableConn {
 public:
  static constexpr int kRecvHalfSize = 10240;
  // 64 doublings of nothing: 655360 bytes held at most (1.25 MiB allocated).
  static constexpr int kMaxBufferCapacity = kRecvHalfSize * 64;

  // The first connection of the process sets up the QUIC library.
  CQuicClientConn();
  // Stop, then frees the server name.
  ~CQuicClientConn() override;

  int IsQuic() override { return 1; }
  // Creates the library context. 0 (also when created already); -1 when the
  // library refuses ("create quic context failed").
  int Start(const char* name) override;
  // -1 unless started; otherwise Disconnect, then the context and buffer go.
  int Stop() override;
  // Connects to `host`:port, checking the certificate against the server
  // name (SetServerName, else the first host). -1 unless started; otherwise
  // the library's result.
  int Connect(const char* host, uint16_t port) override;
  // Closes the connection for good; reports on-closed when the connection
  // had not reported it yet. `wait` has no effect.
  int Disconnect(bool wait) override;
  void SetOnConnected(Callback callback) override { on_connected_ = callback; }
  void SetOnClosed(Callback callback) override { on_closed_ = callback; }
  void SetOnData(DataCallback callback) override { on_data_ = callback; }
  void SetOnTimer(Callback callback) override { on_timer_ = callback; }
  void SetOnSendBlocked(Callback callback) override { on_send_blocked_ = callback; }
  void SetTimeoutProvider(Callback callback) override { timeout_provider_ = callback; }
  // Queues the bytes on the stream; 0 always. Nothing is sent while closing
  // or without an open stream; a refused send raises on-send-blocked and the
  // bytes are lost.
  int Send(const uint8_t* data, int len) override;
  int Wake() override { return 0; }
  int SetFailFast() override { return 0; }
  int MarkClosing() override;
  void SetChannelIndex(int index) override { channel_index_ = index; }
  void SetServerName(const char* name) override;

  // For tests: the receive buffer's capacity and held bytes.
  int BufferCapacity() const { return buffer_.Capacity(); }

 private:
  static void OnConnEvent(quic_context* ctx, uint64_t conn_id, int32_t event, int32_t reason,
                          void* self);
  static int32_t OnStreamEvent(quic_context* ctx, uint64_t conn_id, uint32_t stream_id,
                               int32_t event, int32_t reason, void* self);
  static int32_t OnStreamData(quic_context* ctx, uint64_t conn_id, uint32_t stream_id,
                              const uint8_t* data, int32_t length, void* self);
  static void OnReadTimeout(quic_context* ctx, void* self);
  static int32_t ReadTimeoutMs(quic_context* ctx, void* self);
  void HandleData(const uint8_t* data, int length);
  // Appends to the receive buffer, growing it once when needed; -1 (after
  // Disconnect) when the bytes do not fit.
  int Append(const uint8_t* data, int length);
  // Reports on-closed when the connection still counted as connecting.
  void ReportClosed();

  Callback on_connected_;
  Callback on_closed_;
  DataCallback on_data_;
  Callback timeout_provider_;
  Callback on_timer_;
  Callback on_send_blocked_;
  bool created_ = false;
  std::atomic<bool> closing_{true};
  int channel_index_ = -1;
  quic_context* ctx_ = nullptr;
  std::atomic<uint64_t> conn_id_{0};
  std::atomic<uint32_t> stream_id_{0};
  CRecvBuffer buffer_;  // the library worker's
  std::atomic<bool> connecting_{false};
  std::string server_name_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_QUIC_CLIENT_CONN_H_
