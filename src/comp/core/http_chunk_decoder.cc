/*
 * Decodes HTTP chunked transfer coding in steps. Feed switches between two modes. While remaining_
 * counts a chunk's data, it waits for the whole chunk, appends it to held_ and drains held_ into
 * the consumer. Otherwise ParseLine reads one framing line: a chunk-size line, the empty line
 * after chunk data (expect_line_end_), or a trailer after the zero-size chunk (last_chunk_). Only
 * held_ keeps bytes between calls.
 */
#include "comp/core/http_chunk_decoder.h"

#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

bool ParseHexSize(const char* text, int length, int64_t* value) {
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
  if (length <= 0) return false;
  int64_t v = 0;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // The check runs before v * 16 + digit could pass INT64_MAX. For example, "7fffffffffffffff"
    // is accepted, but a sixteenth digit after fifteen 'f's is rejected.
    if (v > (INT64_MAX - digit) / 16) return false;
    v = v * 16 + digit;
  }
  *value = v;
  return true;
}

void HttpChunkDecoder::Reset() {
  remaining_ = 0;
  held_.clear();
  expect_line_end_ = false;
  last_chunk_ = false;
  done_ = false;
  ignored_ = 0;
}

int HttpChunkDecoder::ParseLine(const uint8_t* bytes, int length) {
  // Without a line feed nothing is consumed. A carriage return alone does not end a line.
  const void* lf = std::memchr(bytes, '\n', static_cast<size_t>(length));
  if (lf == nullptr) return 0;
  const int consumed = static_cast<int>(static_cast<const uint8_t*>(lf) - bytes) + 1;
  int line = consumed - 1;
  // A carriage return before the line feed is dropped, so lines ending in a bare line feed are
  // accepted too.
  if (line > 0 && bytes[line - 1] == '\r') --line;
  const char* text = reinterpret_cast<const char*>(bytes);

  if (last_chunk_) {
    if (line == 0) {
      done_ = true;
    } else {
      LogPrint("[INFO] http_chunk: ignoring http trailer\n");
    }
    return consumed;
  }
  if (expect_line_end_) {
    if (line != 0) {
      LogPrintLevel(kLogError, "[ERROR] http_chunk: chunk data not terminated properly\n");
      return -1;
    }
    expect_line_end_ = false;
    return consumed;
  }
  if (line == 0) {
    LogPrintLevel(kLogError, "[ERROR] http_chunk: missing chunk-size\n");
    return -1;
  }
  // Chunk extensions after ';' are ignored; only the text before the ';' is parsed as the size.
  const void* semi = std::memchr(text, ';', static_cast<size_t>(line));
  const int size_len =
      semi != nullptr ? static_cast<int>(static_cast<const char*>(semi) - text) : line;
  int64_t size = 0;
  if (!ParseHexSize(text, size_len, &size)) {
    LogPrintLevel(kLogError, "[ERROR] http_chunk: Failed parsing HEX from: %.*s\n", size_len, text);
    return -1;
  }
  remaining_ = size;
  if (size == 0) last_chunk_ = true;
  return consumed;
}

int HttpChunkDecoder::Feed(const uint8_t* bytes, int length) {
  int consumed = 0;
  while (length > 0) {
    if (remaining_ > 0) {
      // A chunk is taken only when all remaining_ bytes are present in one call. Until then
      // nothing of it is consumed.
      if (remaining_ > length) break;
      const int n = static_cast<int>(remaining_);
      held_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
      if (consumer_.IsSet()) {
        // The hand-over repeats until the consumer takes 0 or less. Whatever it leaves stays in
        // front of the next chunk's data. A count larger than held_ is clamped to held_'s size.
        while (!held_.empty()) {
          const int taken = consumer_.Call(reinterpret_cast<const uint8_t*>(held_.data()),
                                           static_cast<int>(held_.size()));
          if (taken <= 0) break;
          held_.erase(0, static_cast<size_t>(taken) < held_.size() ? taken : held_.size());
        }
      }
      bytes += n;
      length -= n;
      consumed += n;
      remaining_ = 0;
      // The data must be followed by an empty line, which ParseLine checks.
      expect_line_end_ = true;
      continue;
    }
    // Once the body has ended, every further byte is added to ignored_ and reported as consumed.
    if (done_) {
      ignored_ += length;
      consumed += length;
      break;
    }
    const int n = ParseLine(bytes, length);
    if (n < 0) return -1;
    if (n == 0) break;
    bytes += n;
    length -= n;
    consumed += n;
  }
  return consumed;
}

}  // namespace AVE
