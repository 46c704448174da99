#include "base/strings/number_parse.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int DecimalDigit(char c) { return (c >= '0' && c <= '9') ? c - '0' : -1; }

const char* SkipBlanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// The digits of one number, unsigned arithmetic of type T (wrapping on
// overflow). `decimal_limit` and `hex_limit` are the largest values before a
// digit that cannot overflow; `fits` judges the new value against the old.
template <typename T, typename Fits>
const char* ParseDigits(const char* p, T decimal_limit, T hex_limit, Fits fits, T* value,
                        bool* overflow) {
  T result = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (int d; (d = HexDigit(*p)) >= 0; ++p) {
      if (result > hex_limit) *overflow = true;
      T next = static_cast<T>(result * 16 + static_cast<T>(d));
      if (!fits(result, next)) *overflow = true;
      result = next;
    }
  } else {
    for (int d; (d = DecimalDigit(*p)) >= 0; ++p) {
      if (result > decimal_limit) *overflow = true;
      T next = static_cast<T>(result * 10 + static_cast<T>(d));
      if (!fits(result, next)) *overflow = true;
      result = next;
    }
  }
  *value = result;
  return p;
}

// The shared frame: blanks, sign, digits, blanks, end of text.
template <typename T, typename Fits>
bool ParseNumber(const char* text, bool allow_minus, T decimal_limit, T hex_limit, Fits fits,
                 T* value, bool* negative) {
  *value = 0;
  *negative = false;
  if (text == nullptr || *text == 0) return false;
  const char* p = SkipBlanks(text);
  if (*p == '+') {
    ++p;
  } else if (allow_minus && *p == '-') {
    *negative = true;
    ++p;
  }
  bool overflow = false;
  p = ParseDigits(p, decimal_limit, hex_limit, fits, value, &overflow);
  p = SkipBlanks(p);
  return !overflow && *p == 0;
}

template <typename T>
bool NoWrap(T old_value, T new_value) {
  return new_value >= old_value;
}

}  // namespace

bool StrToInt32(const char* text, int32_t* value) {
  if (value == nullptr) return false;
  uint32_t magnitude;
  bool negative;
  // Before a digit the value must not exceed 214748364 (decimal) or reach
  // 0x8000000 (hexadecimal), and the new value must stay a non-negative
  // signed 32-bit number.
  bool ok = ParseNumber<uint32_t>(
      text, true, 214748364u, 0x7FFFFFFu,
      [](uint32_t, uint32_t next) { return next <= 0x7FFFFFFFu; }, &magnitude, &negative);
  *value = negative ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
  return ok;
}

bool StrToUInt32(const char* text, uint32_t* value) {
  if (value == nullptr) return false;
  bool negative;
  return ParseNumber<uint32_t>(text, false, 429496729u, 0xFFFFFFFu, NoWrap<uint32_t>, value,
                               &negative);
}

bool StrToUInt64(const char* text, uint64_t* value) {
  if (value == nullptr) return false;
  bool negative;
  return ParseNumber<uint64_t>(text, false, 1844674407370955161ull, 0xFFFFFFFFFFFFFFFull,
                               NoWrap<uint64_t>, value, &negative);
}

bool UInt64ToText(uint64_t value, char** text, int* length) {
  if (text == nullptr || length == nullptr) return false;
  constexpr size_t kBlockSize = 21;  // 20 digits of UINT64_MAX and the NUL
  auto* block = static_cast<char*>(std::malloc(kBlockSize));
  if (block == nullptr) throw std::bad_alloc();
  *length = std::snprintf(block, kBlockSize, "%llu", static_cast<unsigned long long>(value));
  *text = block;
  return true;
}
