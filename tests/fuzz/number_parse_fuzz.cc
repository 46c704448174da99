// The strict integer parsers against a model of their grammar: blanks, one
// sign, 0x or decimal digits (which may be missing), blanks, the end. The
// model keeps the exact value, so overflow is judged independently; and any
// value printed by UInt64ToText parses back.
#include <cstdlib>
#include <string>

#include "base/strings/number_parse.h"
#include "fuzz/fuzz_support.h"

namespace {

// The model's value is held in 128 bits, so a number above 2^64 - 1 is still seen as too big
// rather than wrapping.
struct Model {
  bool well_formed = false;
  bool negative = false;
  bool too_big = false;  // above 2^64 - 1
  unsigned __int128 value = 0;
};

// Leading spaces are skipped, then one '+' (or '-' when allow_minus), then hex digits after "0x"
// or "0X", or else decimal digits, then trailing spaces. No digits at all is still well formed
// with value 0, so "0X" and "   " both pass. In "- 1" the space stops the digits and '1' is left
// over, so it is not well formed.
Model Parse(const char* p, bool allow_minus) {
  Model m;
  while (*p == ' ') ++p;
  if (*p == '+') {
    ++p;
  } else if (allow_minus && *p == '-') {
    m.negative = true;
    ++p;
  }
  // Once the value passes UINT64_MAX it is pinned at 2^64, so later digits keep it too big and can
  // never overflow the 128 bits.
  auto add = [&m](unsigned base, unsigned digit) {
    m.value = m.value * base + digit;
    if (m.value > UINT64_MAX) {
      m.too_big = true;
      m.value = static_cast<unsigned __int128>(UINT64_MAX) + 1;  // saturate
    }
  };
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (;; ++p) {
      char c = *p;
      if (c >= '0' && c <= '9') {
        add(16, c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        add(16, (c | 0x20) - 'a' + 10);
      } else {
        break;
      }
    }
  } else {
    for (; *p >= '0' && *p <= '9'; ++p) add(10, *p - '0');
  }
  while (*p == ' ') ++p;
  // Well formed only if nothing but spaces follows the digits; "12abc" stops at 'a' and fails.
  m.well_formed = *p == 0;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint64_t printed_value = in.U64();
  std::string text = in.Rest();
  // The parsers read C strings, so everything from the first NUL on is cut off.
  text = text.substr(0, text.find('\0'));
  const char* t = text.c_str();

  Model s = Parse(t, true);
  int32_t i32 = 12345;
  bool ok = StrToInt32(t, &i32);
  // Both signs allow a magnitude of at most 0x7FFFFFFF, so "-2147483647" is expected to pass and
  // "-2147483648" to be refused.
  bool fits = !s.too_big && s.value <= 0x7FFFFFFF;
  // The empty text must be refused, although the model calls it well formed with value 0.
  FUZZ_CHECK(ok == (!text.empty() && s.well_formed && fits), "StrToInt32 acceptance: " + text);
  if (ok) {
    // The magnitude is at most 0x7FFFFFFF here, so the cast and the negation cannot overflow.
    auto magnitude = static_cast<int64_t>(s.value);
    FUZZ_CHECK(i32 == (s.negative ? -magnitude : magnitude), "StrToInt32 value: " + text);
  }

  // Without allow_minus the '-' is left unread, so "-1" is not well formed for the unsigned
  // parsers.
  Model u = Parse(t, false);
  uint32_t u32 = 12345;
  ok = StrToUInt32(t, &u32);
  FUZZ_CHECK(ok == (!text.empty() && u.well_formed && !u.too_big && u.value <= UINT32_MAX),
             "StrToUInt32 acceptance: " + text);
  if (ok) FUZZ_CHECK(u32 == u.value, "StrToUInt32 value: " + text);

  uint64_t u64 = 12345;
  ok = StrToUInt64(t, &u64);
  FUZZ_CHECK(ok == (!text.empty() && u.well_formed && !u.too_big),
             "StrToUInt64 acceptance: " + text);
  if (ok) FUZZ_CHECK(u64 == u.value, "StrToUInt64 value: " + text);

  char* digits = nullptr;
  int length = 0;
  // UInt64ToText allocates the text, which std::free releases below; the length it reports must
  // equal the text's strlen.
  FUZZ_CHECK(UInt64ToText(printed_value, &digits, &length), "UInt64ToText");
  uint64_t back = 0;
  FUZZ_CHECK(StrToUInt64(digits, &back) && back == printed_value &&
                 length == static_cast<int>(std::string(digits).size()),
             std::string("printed value parses back: ") + digits);
  std::free(digits);
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  const char* texts[] = {"0",
                         "  +42  ",
                         "-2147483647",
                         "-2147483648",
                         "0x7FFFFFFF",
                         "0x80000000",
                         "4294967295",
                         "4294967296",
                         "18446744073709551615",
                         "18446744073709551616",
                         "0X",
                         "- 1",
                         "12abc",
                         "   "};
  for (const char* t : texts) {
    char* digits = nullptr;
    int length = 0;
    // Every seed carries the same printed value, UINT64_MAX - 7 (18446744073709551608), read back
    // by strtoull. It is written as U64 before the text, the order in which the reader takes them.
    UInt64ToText(UINT64_MAX - 7, &digits, &length);
    seeds.Add(Writer().U64(std::strtoull(digits, nullptr, 10)).Bytes(t));
    std::free(digits);
  }
}
