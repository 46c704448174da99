// Hand-written byte strings for the codec and transport tests: "AF 00 01"
// (blanks ignored) to bytes and back.
#pragma once

#include <cstdint>
#include <string>

namespace qns_test {

// Skips every non-hex character, so blanks may group bytes freely; an odd last digit is dropped,
// so "A F0" gives the single byte AF.
inline std::string Hex(const std::string& text) {
  std::string out;
  // Holds the pending high nibble, or -1 while no byte has been started.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes two uppercase digits per byte with single spaces between, the shape Hex reads back.
inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Valid only while the string lives unchanged.
inline const uint8_t* U8(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

}  // namespace qns_test
