// HttpChunkDecoder: decodes an HTTP chunked body. Each chunk's data is
// collected whole, then handed to the consumer callback until the consumer
// takes nothing more; what it leaves waits in front of the next chunk's
// data. After the zero-size chunk, trailer lines are skipped up to the empty
// line that ends the body; bytes fed after that are counted and ignored.
// No thread and no lock: it belongs to one connection and runs on its thread.
#ifndef VEXO_COMP_CORE_HTTP_CHUNK_DECODER_H_
#define VEXO_COMP_CORE_HTTP_CHUNK_DECODER_H_

#include <cstdint>
#include <string>

#include "comp/core/engine_callback.h"

namespace AVE {

// Parses a chunk-size text: hexadecimal digits only (trailing blanks are
// dropped), at least one, the value within a signed 64-bit integer. False
// otherwise (*value is then untouched).
bool ParseHexSize(const char* text, int length, int64_t* value);

class HttpChunkDecoder {
 public:
  // The consumer: (context, bytes, length) -> bytes consumed (0 or less
  // stops the hand-over for now).
  using Consumer = CallbackOf<int, const uint8_t*, int>;

  HttpChunkDecoder() = default;
  HttpChunkDecoder(const HttpChunkDecoder&) = delete;
  HttpChunkDecoder& operator=(const HttpChunkDecoder&) = delete;

  // Back to the state of a new decoder; the consumer stays.
  void Reset();
  void SetConsumer(Consumer consumer) { consumer_ = consumer; }

  // Decodes as much of `bytes` as can be; returns the bytes consumed (the
  // caller feeds the rest again, with more behind it), or -1 after logging
  // "missing chunk-size", "chunk data not terminated properly" or "Failed
  // parsing HEX from: ...".
  int Feed(const uint8_t* bytes, int length);

  // One line of the chunk framing: the bytes up to and including its line
  // feed, 0 without a complete line, -1 on a framing error.
  int ParseLine(const uint8_t* bytes, int length);

  bool done() const { return done_; }
  int64_t ignored_bytes() const { return ignored_; }
  // Decoded bytes the consumer has not taken yet.
  int held() const { return static_cast<int>(held_.size()); }

 private:
  int64_t remaining_ = 0;
  std::string held_;
  bool expect_line_end_ = false;
  bool last_chunk_ = false;
  bool done_ = false;
  int64_t ignored_ = 0;
  Consumer consumer_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_HTTP_CHUNK_DECODER_H_
