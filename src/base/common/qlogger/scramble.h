#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlogger {

// Scrambles a rendered line in place with the key. Byte i of each line (i
// counted from 0 after every line feed) is XORed with key[i % key size] unless
// the byte is 0 or a line feed, equals the key byte, or the result would be a
// line feed. Line feeds therefore stay where they are, no zero byte or new line
// feed appears, and applying the function twice with the same key gives back
// the original bytes. An empty key leaves the line as it is.
// The main log's readers depend on this exact transform: never change it.
void ScrambleLine(char* data, size_t size, std::string_view key);

inline void ScrambleLine(std::string& line, std::string_view key) {
  ScrambleLine(line.data(), line.size(), key);
}

}  // namespace qlogger
