/*
 * XORs each line with the key in place, restarting the key at every line feed.
 */
#include "base/common/qlogger/scramble.h"

namespace qlogger {

void ScrambleLine(char* data, size_t size, std::string_view key) {
  if (key.empty()) return;
  const size_t key_size = key.size();
  size_t key_index = 0;  // position within the current line, modulo the key size
  for (size_t i = 0; i < size; ++i) {
    const char b = data[i];
    if (b == '\n') {
      key_index = 0;
      continue;
    }
    // Zero bytes are left unchanged but still advance the key position, as every other
    // non-line-feed byte does, so unscrambling counts positions the same way.
    if (b != '\0') {
      const char c = key[key_index];
      const char x = static_cast<char>(b ^ c);
      if (b != c && x != '\n') data[i] = x;
    }
    if (++key_index == key_size) key_index = 0;
  }
}

}  // namespace qlogger
