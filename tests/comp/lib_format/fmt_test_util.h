// Packets written byte by byte for the format tests, apart from the encoders.
#ifndef VEXO_TESTS_COMP_LIB_FORMAT_FMT_TEST_UTIL_H_
#define VEXO_TESTS_COMP_LIB_FORMAT_FMT_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexo::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Be(uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 24-byte head of a control packet as the server writes it: kind 1,
// version 0x21, sequence 7, channel 1, session 0x000105, time 0x01020304,
// then flags, command, request id, 10000 and 8.
inline Bytes ServerHead(uint8_t flags, uint32_t command, uint32_t request_id = 9) {
  return Cat({{0x10, 0x21, 0x00, 0x07, 0x01, 0x00, 0x01, 0x05, 0x01, 0x02, 0x03, 0x04},
              {flags},
              Be(command, 3),
              Be(request_id, 4),
              {0x27, 0x10, 0x00, 0x08}});
}

inline std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

}  // namespace vexo::test

#endif  // VEXO_TESTS_COMP_LIB_FORMAT_FMT_TEST_UTIL_H_
