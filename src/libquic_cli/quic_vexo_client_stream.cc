/*
 * Keeps a stream's outgoing bytes as a deque of chunks, with a send cursor made of a chunk index
 * and a position inside that chunk. AppendToSend adds chunks at the end, and GatherUnsent exposes
 * the bytes past the cursor without copying them. MarkSent moves the cursor forward. OnAcked drops
 * front chunks once they are fully acknowledged and already passed, and lowers the cursor's index
 * by one for each chunk dropped.
 */
#include "libquic_cli/quic_vexo_client_stream.h"

#include "libquic_cli/common/quic_log.h"

namespace quic {

QuicVexoClientStream::QuicVexoClientStream(int64_t id, bool local) : id_(id), local_(local) {}

QuicVexoClientStream::~QuicVexoClientStream() {
  QLOG(VERBOSE1) << "stream -- destory, id: " << id_;
}

void QuicVexoClientStream::AppendToSend(std::string data) {
  if (data.empty() || write_shut_) return;
  end_offset_ += data.size();
  chunks_.push_back(std::move(data));
}

size_t QuicVexoClientStream::GatherUnsent(StreamDataSpan* spans, size_t max) const {
  if (write_shut_) return 0;
  size_t count = 0;
  size_t pos = send_pos_;
  for (size_t i = send_chunk_; i < chunks_.size() && count < max; ++i) {
    const std::string& chunk = chunks_[i];
    spans[count++] = {reinterpret_cast<const uint8_t*>(chunk.data()) + pos, chunk.size() - pos};
    pos = 0;
  }
  return count;
}

void QuicVexoClientStream::MarkSent(size_t n) {
  sent_offset_ += n;
  while (n > 0 && send_chunk_ < chunks_.size()) {
    const size_t left = chunks_[send_chunk_].size() - send_pos_;
    // Example: chunks of 10 and 5 bytes with the cursor at (0, 4); MarkSent(8) uses 6 bytes to
    // finish chunk 0, then 2 bytes into chunk 1, leaving the cursor at (1, 2).
    if (n < left) {
      send_pos_ += n;
      return;
    }
    n -= left;
    ++send_chunk_;
    send_pos_ = 0;
  }
}

void QuicVexoClientStream::OnAcked(uint64_t offset, uint64_t length) {
  if (offset + length > acked_offset_) acked_offset_ = offset + length;
  // Release whole chunks below the acknowledged offset that were also
  // handed to the transport.
  while (!chunks_.empty() && send_chunk_ > 0 &&
         base_offset_ + chunks_.front().size() <= acked_offset_) {
    base_offset_ += chunks_.front().size();
    chunks_.pop_front();
    --send_chunk_;
  }
}

}  // namespace quic
