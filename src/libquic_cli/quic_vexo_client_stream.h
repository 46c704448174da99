// One QUIC stream of a client session: the bytes received but not yet
// consumed by the caller, and the bytes queued for sending, kept until the
// peer acknowledges them (the transport stack retransmits from this memory).
// Used only on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace quic {

struct StreamDataSpan {
  const uint8_t* data;
  size_t length;
};

class QuicVexoClientStream {
 public:
  // `local`: opened by this client (bidirectional, sends and receives);
  // otherwise opened by the server and receive-only.
  QuicVexoClientStream(int64_t id, bool local);
  ~QuicVexoClientStream();
  QuicVexoClientStream(const QuicVexoClientStream&) = delete;
  QuicVexoClientStream& operator=(const QuicVexoClientStream&) = delete;

  int64_t id() const { return id_; }
  bool local() const { return local_; }

  // Receive side: bytes offered to the caller, oldest first.
  void AppendReceived(const uint8_t* data, size_t length) {
    received_.append(reinterpret_cast<const char*>(data), length);
  }
  const std::string& received() const { return received_; }
  void ConsumeReceived(size_t n) { received_.erase(0, n); }
  // True while an offer of this stream's bytes is queued for the caller.
  bool data_event_queued = false;
  // The peer finished its sending side (FIN received).
  bool fin_received = false;
  // The caller closed the stream: bytes still arriving are dropped.
  bool read_shut = false;
  // Scheduling state of the send side (kept by the session).
  bool in_send_queue = false;
  bool flow_blocked = false;

  // Send side.
  void AppendToSend(std::string data);
  bool HasUnsent() const { return !write_shut_ && sent_offset_ < end_offset_; }
  // Fills up to `max` spans with bytes not yet handed to the transport;
  // returns the count (0 once the write side is reset).
  size_t GatherUnsent(StreamDataSpan* spans, size_t max) const;
  // `n` more bytes were handed to the transport.
  void MarkSent(size_t n);
  // The peer acknowledged [offset, offset + length); acknowledgements come in
  // increasing order without gaps, so everything below the end is released.
  void OnAcked(uint64_t offset, uint64_t length);
  // The write side was reset: nothing more is sent. Memory stays until the
  // stream is destroyed (the transport may still refer to it).
  void StopSending() { write_shut_ = true; }
  bool write_shut() const { return write_shut_; }

  // Bytes handed to the transport; bytes appended and not yet acknowledged
  // (sent or not).
  uint64_t bytes_written() const { return sent_offset_; }
  uint64_t bytes_buffered() const { return end_offset_ - acked_offset_; }

 private:
  int64_t id_;
  bool local_;
  std::string received_;

  // Chunks from base_offset_ (start of chunks_.front()) to end_offset_.
  std::deque<std::string> chunks_;
  uint64_t base_offset_ = 0;
  uint64_t acked_offset_ = 0;
  uint64_t sent_offset_ = 0;
  uint64_t end_offset_ = 0;
  // Position of sent_offset_: chunk index relative to the front, and offset
  // inside that chunk.
  size_t send_chunk_ = 0;
  size_t send_pos_ = 0;
  bool write_shut_ = false;
};

}  // namespace quic
