// The least HTTP/3 a test needs to fetch a resource from an HTTP/3 server
// over the QUIC client library: a GET request as one HEADERS frame (QPACK
// with static-table references and literal values only, no dynamic table),
// and a reader that counts the DATA bytes of the response. Frame layouts
// from RFC 9114 and RFC 9204.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quic_test {

inline void AppendVarint(std::string* out, uint64_t v) {
  if (v < 64) {
    out->push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out->push_back(static_cast<char>(0x40 | (v >> 8)));
    out->push_back(static_cast<char>(v & 0xff));
  } else if (v < (1ull << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint8_t b = static_cast<uint8_t>(v >> shift);
      out->push_back(static_cast<char>(shift == 24 ? (0x80 | b) : b));
    }
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const uint8_t b = static_cast<uint8_t>(v >> shift);
      out->push_back(static_cast<char>(shift == 56 ? (0xc0 | b) : b));
    }
  }
}

// Reads a varint at `*pos`; false when the bytes are not all there yet.
inline bool ReadVarint(const std::string& in, size_t* pos, uint64_t* v) {
  if (*pos >= in.size()) return false;
  const uint8_t first = static_cast<uint8_t>(in[*pos]);
  const size_t length = size_t{1} << (first >> 6);
  if (*pos + length > in.size()) return false;
  uint64_t value = first & 0x3f;
  for (size_t i = 1; i < length; ++i) value = (value << 8) | static_cast<uint8_t>(in[*pos + i]);
  *pos += length;
  *v = value;
  return true;
}

// HEADERS frame of "GET https://<authority><path>". Values must be shorter
// than 127 bytes.
inline std::string H3GetRequest(const std::string& authority, const std::string& path) {
  std::string fields;
  fields.push_back(0x00);                          // required insert count 0
  fields.push_back(0x00);                          // base 0
  fields.push_back(static_cast<char>(0xc0 | 17));  // indexed, static: ":method GET"
  fields.push_back(static_cast<char>(0xc0 | 23));  // indexed, static: ":scheme https"
  auto literal = [&fields](uint8_t static_name_index, const std::string& value) {
    fields.push_back(static_cast<char>(0x50 | static_name_index));  // name ref, static
    fields.push_back(static_cast<char>(value.size()));              // no Huffman
    fields += value;
  };
  literal(0, authority);  // ":authority"
  literal(1, path);       // ":path"
  std::string frame;
  AppendVarint(&frame, 0x01);  // HEADERS
  AppendVarint(&frame, fields.size());
  return frame + fields;
}

// Counts the DATA payload of a response stream as bytes arrive.
class H3ResponseReader {
 public:
  void Feed(const uint8_t* data, size_t length) {
    buffer_.append(reinterpret_cast<const char*>(data), length);
    for (;;) {
      if (in_data_ > 0) {
        const size_t take = std::min<size_t>(in_data_, buffer_.size() - pos_);
        body_bytes_ += take;
        in_data_ -= take;
        pos_ += take;
        if (in_data_ > 0) break;
        continue;
      }
      size_t pos = pos_;
      uint64_t type = 0, frame_length = 0;
      if (!ReadVarint(buffer_, &pos, &type) || !ReadVarint(buffer_, &pos, &frame_length)) break;
      if (type == 0x00) {  // DATA
        pos_ = pos;
        in_data_ = frame_length;
        continue;
      }
      if (pos + frame_length > buffer_.size()) break;  // wait for the whole frame
      if (type == 0x01) ++headers_frames_;
      pos_ = pos + frame_length;
    }
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  uint64_t body_bytes() const { return body_bytes_; }
  int headers_frames() const { return headers_frames_; }

 private:
  std::string buffer_;
  size_t pos_ = 0;
  uint64_t in_data_ = 0;
  uint64_t body_bytes_ = 0;
  int headers_frames_ = 0;
};

}  // namespace quic_test
