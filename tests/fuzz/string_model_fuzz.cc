// Call sequences on vexo::strutf8, vexo::strutf16 and vexo::stream, each
// checked after every call against a plain std:: string that models it, and
// against the storage rules all three share (a terminator behind the text
// whenever there is a block, power-of-two capacities above the length).
//
// Input: a list of calls, each an operation byte followed by its arguments.
#include <cstdio>
#include <string>

#include "base/strings/stream.h"
#include "base/strings/strutf16.h"
#include "base/strings/strutf8.h"
#include "fuzz/fuzz_support.h"

namespace {

// Each kind of string has two independent slots, so the copy and concatenation calls can mix one
// slot with the other, or with itself when both indices match.
constexpr int kSlots = 2;

// Clearing the lowest set bit with n & (n - 1) leaves zero only when exactly one bit was set: 64 &
// 63 is 0, while 48 & 47 is 32. Zero itself is excluded.
bool IsPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Unit is char or char16_t, taken from the model type, so the same template serves strutf8, stream
// and strutf16.
template <typename S, typename Model>
void CheckAgainst(const S& s, const Model& model, const char* what) {
  using Unit = typename Model::value_type;
  // A null block must come with a zero capacity and a zero length, so an empty string may own no
  // storage at all.
  if (s.data() == nullptr) {
    FUZZ_CHECK(s.capacity() == 0 && s.length() == 0, std::string(what) + ": no block, no size");
  } else {
    // The capacity must be a power of two and strictly above the length, so there is always room
    // for the terminator checked next.
    FUZZ_CHECK(IsPowerOfTwo(s.capacity()) && s.length() < s.capacity(),
               std::string(what) + ": capacity " + std::to_string(s.capacity()) + " length " +
                   std::to_string(s.length()));
    FUZZ_CHECK(s.data()[s.length()] == 0, std::string(what) + ": terminated");
  }
  FUZZ_CHECK(s.length() == model.size(), std::string(what) + ": length " +
                                             std::to_string(s.length()) + ", model " +
                                             std::to_string(model.size()));
  // The content is compared only when the model is non-empty, because data() may be null then. The
  // comparison uses model.size(), so embedded NULs are compared too.
  FUZZ_CHECK(
      model.empty() || std::char_traits<Unit>::compare(s.data(), model.data(), model.size()) == 0,
      std::string(what) + ": content");
}

// When there is no NUL, find returns npos and substr(0, npos) keeps the whole string.
std::string UpToNul(const std::string& s) { return s.substr(0, s.find('\0')); }

// Only ASCII lowercase letters are folded. Bytes from 0x80 compare as they are, so the
// case-insensitive search is modelled as ASCII-only.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

// Callers ensure that at + needle.size() <= hay.size(), so every index read here is in range.
bool SameAt(const std::string& hay, size_t at, const std::string& needle, bool ignore_case) {
  for (size_t k = 0; k < needle.size(); ++k) {
    char a = hay[at + k], b = needle[k];
    if (ignore_case ? Fold(a) != Fold(b) : a != b) return false;
  }
  return true;
}

// A negative start is clamped to 0. An empty needle, or a start with fewer than l bytes after it,
// gives -1. For example, "ab" in "abcab" from start 1 tries positions 1 to 3 and returns 3.
int ModelFind(const std::string& hay, const std::string& needle, int start, bool ignore_case) {
  int n = static_cast<int>(hay.size()), l = static_cast<int>(needle.size());
  if (start < 0) start = 0;
  if (l == 0 || start >= n || n - start < l) return -1;
  for (int i = start; i + l <= n; ++i) {
    if (SameAt(hay, i, needle, ignore_case)) return i;
  }
  return -1;
}

// skip drops that many bytes from the end before searching backwards. For example, "ab" in "abcab"
// with skip 1 starts at 5-1-2=2 and returns 0. When skip + l exceeds the length, the start is
// negative and the result is -1.
int ModelReverseFind(const std::string& hay, const std::string& needle, int skip,
                     bool ignore_case) {
  int l = static_cast<int>(needle.size());
  if (l == 0) return -1;
  if (skip < 0) skip = 0;
  for (int pos = static_cast<int>(hay.size()) - skip - l; pos >= 0; --pos) {
    if (SameAt(hay, pos, needle, ignore_case)) return pos;
  }
  return -1;
}

// Lowercases A–Z and stops at the first NUL. A byte from 0x80 is passed over together with 2
// following bytes if it has bit 0x20 set, or 1 otherwise. For example, "\xC3\x89T" becomes
// "\xC3\x89t". This skip stops early at a NUL or at the end.
void ModelLower(std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] != 0) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') s[i] = static_cast<char>(b + 0x20);
      ++i;
      continue;
    }
    int trail = (b & 0x20) ? 2 : 1;
    ++i;
    while (trail-- > 0 && i < s.size() && s[i] != 0) ++i;
  }
}

// These are the four characters that the Trim model strips.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length argument of the text calls: 0 or -1 ("up to the NUL") or a
// count no larger than the text the harness holds.
int LengthFor(const std::string& text, uint8_t b) {
  // 0xFF stands for -1, which means "up to the NUL".
  if (b == 0xFF) return -1;
  // This gives a value in 0..size. For example, with text "abc" and b 7, 7 % 4 is 3.
  return static_cast<int>(b % (text.size() + 1));
}

// A positive length takes exactly that many bytes, NULs included. Both 0 and -1 stop at the first
// NUL.
std::string TextPart(const std::string& text, int length) {
  return length > 0 ? text.substr(0, static_cast<size_t>(length)) : UpToNul(text);
}

// Returns the smallest power of two strictly above n: 5 gives 8, 8 gives 16, 0 gives 1.
uint32_t Bucket(uint64_t n) {
  uint64_t b = 1;
  while (b <= n) b <<= 1;
  return static_cast<uint32_t>(b);
}

// Each library string sits at the same slot index as the std:: string that models it. Every call
// updates both sides of a pair, and CheckAgainst compares them.
struct State {
  vexo::strutf8 s8[kSlots];
  std::string m8[kSlots];
  vexo::strutf16 s16[kSlots];
  std::u16string m16[kSlots];
  vexo::stream st[kSlots];
  std::string mst[kSlots];
};

// The slot byte is read before the call's own arguments, and slot i alone is checked at the end.
void Strutf8Call(State& st, uint8_t op, fuzz::Reader& in) {
  const int i = in.Byte() % kSlots;
  vexo::strutf8& s = st.s8[i];
  std::string& m = st.m8[i];
  switch (op) {
    case 0: {
      std::string text = in.ShortText();
      int length = LengthFor(text, in.Byte());
      s.Assign(text.c_str(), length);
      m = TextPart(text, length);
      break;
    }
    case 1: {
      std::string bytes = in.ShortText();
      // SetData takes a byte count, so NULs inside bytes are kept on both sides.
      s.SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
      m = bytes;
      break;
    }
    case 2: {
      uint32_t n = in.Byte();
      char fill = static_cast<char>(in.Byte());
      uint32_t old = s.length();
      FUZZ_CHECK(s.SetLength(n) == n, "SetLength returns the length");
      // Bytes beyond the old length are the caller's to write.
      for (uint32_t k = old; k < n; ++k) s.data()[k] = fill;
      m.resize(n, fill);
      break;
    }
    case 3:
      // Reserve leaves the model as it is, so the final check expects the text unchanged and the
      // storage rules kept.
      s.Reserve(in.U16());
      break;
    case 4: {
      uint32_t n = in.Byte();
      uint32_t capacity = s.capacity();
      s.Shrink(n);
      // The result is predicted only when n+1 is below half the old capacity. For example, with
      // capacity 256 and n 3, 4 < 128, so the capacity must become Bucket(4) = 4. In every other
      // case the model stays, so the text must be left alone.
      if (capacity != 0 && uint64_t{n} + 1 < capacity / 2) {
        uint32_t bucket = Bucket(uint64_t{n} + 1);
        if (bucket < capacity) {
          FUZZ_CHECK(s.capacity() == bucket, "Shrink gives the bucket of the new size");
          // One unit of the new block holds the terminator, so at most bucket-1 characters
          // survive.
          if (m.size() >= bucket) m.resize(bucket - 1);
        }
      }
      break;
    }
    case 5: {
      std::string text = in.ShortText();
      int length = LengthFor(text, in.Byte());
      s.Append(text.c_str(), length);
      m += TextPart(text, length);
      break;
    }
    case 6: {
      std::string bytes = in.ShortText();
      s.AppendData(bytes.data(), static_cast<uint32_t>(bytes.size()));
      m += bytes;
      break;
    }
    case 7: {
      // The byte is read as signed, so starts from -128 to 127 reach the negative-start clamp.
      int start = static_cast<int8_t>(in.Byte());
      bool fold = in.Bool();
      // Find takes a C string, so the needle is cut at its first NUL.
      std::string needle = UpToNul(in.ShortText());
      FUZZ_CHECK(s.Find(needle.c_str(), start, fold) == ModelFind(m, needle, start, fold),
                 "Find of " + fuzz::Hex(needle) + " in " + fuzz::Hex(m));
      int skip = static_cast<int8_t>(in.Byte());
      FUZZ_CHECK(
          s.ReverseFind(needle.c_str(), skip, fold) == ModelReverseFind(m, needle, skip, fold),
          "ReverseFind of " + fuzz::Hex(needle) + " in " + fuzz::Hex(m));
      break;
    }
    case 8: {
      uint32_t pos = in.Byte();
      uint32_t count = in.Byte();
      // The new text may be a piece of the string's own.
      bool own = in.Bool() && s.length() > 0;
      std::string text = in.ShortText();
      const char* p = text.c_str();
      std::string t = UpToNul(text);
      if (own) {
        uint32_t at = pos % s.length();
        p = s.data() + at;
        t = UpToNul(m.substr(at));
      }
      uint32_t n = static_cast<uint32_t>(m.size());
      s.Replace(pos, count, p);
      // When pos or pos+count lies past the end, the model stays, so Replace must leave the text
      // unchanged. For example, "abcd" with pos 2 and count 3 stays "abcd".
      if (pos <= n && uint64_t{pos} + count <= n) m.replace(pos, count, t);
      break;
    }
    case 9: {
      uint32_t pos = in.Byte();
      uint32_t count = in.Byte();
      // A count byte of 0xFF becomes UINT32_MAX, which SubStr takes as "to the end".
      if (count == 0xFF) count = UINT32_MAX;
      vexo::strutf8 sub = s.SubStr(pos, count);
      std::string expected;
      // A count of 0 or UINT32_MAX takes the rest up to the NUL. A pos past the length leaves the
      // expectation empty.
      if (count == 0 || count == UINT32_MAX) {
        if (pos <= m.size()) expected = UpToNul(m.substr(pos));
      } else if (uint64_t{pos} + count <= m.size()) {
        expected = m.substr(pos, count);
      }
      CheckAgainst(sub, expected, "SubStr");
      break;
    }
    case 10:
      s.MakeLower();
      ModelLower(m);
      break;
    case 11: {
      bool right = in.Bool(), left = in.Bool();
      // The right flag comes first in both Trim and the model below.
      s.Trim(right, left);
      size_t end = m.size(), begin = 0;
      if (right) {
        while (end > 0 && Blank(m[end - 1])) --end;
      }
      if (left) {
        while (begin < end && Blank(m[begin])) ++begin;
      }
      m = m.substr(begin, end - begin);
      break;
    }
    case 12: {
      std::string text = UpToNul(in.ShortText());
      // The value is read as signed, so negative numbers are formatted too.
      int number = static_cast<int16_t>(in.U16());
      s.Format("%s|%d", text.c_str(), number);
      char expected[320];
      // The same format run through snprintf gives the expected text. The text was cut at its NUL,
      // so %s sees all of it.
      std::snprintf(expected, sizeof(expected), "%s|%d", text.c_str(), number);
      m = expected;
      break;
    }
    case 13: {
      // Copies: assignment, construction, concatenation, from a stream.
      const int j = in.Byte() % kSlots;
      switch (in.Byte() % 4) {
        case 0:
          s = st.s8[j];
          m = st.m8[j];
          break;
        case 1: {
          vexo::strutf8 copy(st.s8[j]);
          CheckAgainst(copy, st.m8[j], "copy");
          s = copy;
          m = st.m8[j];
          break;
        }
        case 2:
          // Slot j is prepended. When j equals i, the string is concatenated with itself.
          s = st.s8[j] + s;
          m = st.m8[j] + m;
          break;
        default:
          // Assigning from a stream takes the stream's whole model, NULs included.
          s = st.st[j];
          m = st.mst[j];
          break;
      }
      break;
    }
    default:
      break;
  }
  CheckAgainst(s, m, "strutf8");
}

// The calls strutf16 and stream share: SetLength (2), Reserve (3) and a
// copy from slot b (4).
template <typename S, typename Model>
void SizeCall(uint8_t op, uint8_t b, S (&slots)[kSlots], Model (&models)[kSlots], int i) {
  // Op 2 is SetLength with 'x' filling the new bytes. Op 3 is Reserve of b*3 with no model change.
  // Any other op copy-constructs from slot b % kSlots, checks that copy, then assigns it.
  S& s = slots[i];
  Model& m = models[i];
  if (op == 2) {
    uint32_t old = s.length();
    s.SetLength(b);
    for (uint32_t k = old; k < b; ++k) s.data()[k] = 'x';
    m.resize(b, 'x');
  } else if (op == 3) {
    s.Reserve(b * 3u);
  } else {
    S copy(slots[b % kSlots]);
    CheckAgainst(copy, models[b % kSlots], "copy");
    s = copy;
    m = models[b % kSlots];
  }
}

void Strutf16Call(State& st, uint8_t op, fuzz::Reader& in) {
  const int i = in.Byte() % kSlots;
  vexo::strutf16& s = st.s16[i];
  std::u16string& m = st.m16[i];
  std::string bytes = in.ShortText();
  std::u16string units;
  // Bytes are paired little-endian into units, and an odd last byte is dropped. For example,
  // "h\0i\0" gives u"hi".
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
    units += static_cast<char16_t>(static_cast<uint8_t>(bytes[k]) | (bytes[k + 1] << 8));
  }
  uint8_t b = in.Byte();
  // count runs from 0 to units.size(), and 0 means up to the first NUL unit.
  int count = static_cast<int>(b % (units.size() + 1));
  std::u16string part = count > 0 ? units.substr(0, count) : units.substr(0, units.find(u'\0'));
  switch (op) {
    case 0:
      s.Assign(units.c_str(), count);
      m = part;
      break;
    case 1:
      s.Append(units.c_str(), count);
      m += part;
      break;
    case 2:
    case 3:
    case 4:
      SizeCall(op, b, st.s16, st.m16, i);
      break;
    default: {
      // From UTF-8: whatever the conversion gives becomes the model.
      s = bytes.c_str();
      m = s.length() > 0 ? std::u16string(s.data(), s.length()) : std::u16string();
      break;
    }
  }
  CheckAgainst(s, m, "strutf16");
}

// Ops 0 and 1 keep every byte. The default op assigns a C string, which stops at the first NUL.
void StreamCall(State& st, uint8_t op, fuzz::Reader& in) {
  const int i = in.Byte() % kSlots;
  vexo::stream& s = st.st[i];
  std::string& m = st.mst[i];
  std::string bytes = in.ShortText();
  uint8_t b = in.Byte();
  switch (op) {
    case 0:
      s.SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
      m = bytes;
      break;
    case 1:
      s.AppendData(bytes.data(), static_cast<uint32_t>(bytes.size()));
      m += bytes;
      break;
    case 2:
    case 3:
    case 4:
      SizeCall(op, b, st.st, st.mst, i);
      break;
    default:
      s = bytes.c_str();
      m = UpToNul(bytes);
      break;
  }
  CheckAgainst(s, m, "stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  State st;
  // At most 200 calls are run, and the loop ends early once the input is used up.
  for (int calls = 0; !in.empty() && calls < 200; ++calls) {
    uint8_t op = in.Byte();
    // op % 3 picks the kind of string and op / 3 picks the call. For example, op 39 is strutf8
    // call 13, and op 7 is strutf16 call 2.
    switch (op % 3) {
      case 0:
        Strutf8Call(st, static_cast<uint8_t>((op / 3) % 14), in);
        break;
      case 1:
        Strutf16Call(st, static_cast<uint8_t>((op / 3) % 6), in);
        break;
      default:
        StreamCall(st, static_cast<uint8_t>((op / 3) % 6), in);
        break;
    }
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Writing op*3 makes op % 3 zero, which selects strutf8, and op / 3 give back op.
  auto s8 = [](Writer& w, int op) -> Writer& { return w.Byte(static_cast<uint8_t>(op * 3)); };
  Writer a;  // assign, append, find, replace, lower, trim, format, copy
  s8(a, 0).Byte(0).ShortText("Hello, World\tX ").Byte(0);
  s8(a, 5).Byte(0).ShortText("\xC3\x89t\xC3\xA9 ABC").Byte(0);
  s8(a, 7).Byte(0).Byte(0).Byte(1).ShortText("abc").Byte(2);
  s8(a, 8).Byte(0).Byte(2).Byte(3).Byte(0).ShortText("zz");
  s8(a, 8).Byte(0).Byte(0).Byte(0).Byte(1).ShortText("");
  s8(a, 10).Byte(0);
  s8(a, 11).Byte(0).Byte(1).Byte(1);
  s8(a, 12).Byte(1).ShortText("fmt").U16(65535);
  s8(a, 13).Byte(1).Byte(0).Byte(1);
  s8(a, 9).Byte(1).Byte(1).Byte(3);
  seeds.Add(a);
  Writer b;  // sizes: reserve on a fresh string, set length, shrink, copy
  s8(b, 3).Byte(0).U16(255);
  s8(b, 13).Byte(1).Byte(0).Byte(1);
  s8(b, 2).Byte(0).Byte(200).Byte('q');
  s8(b, 4).Byte(0).Byte(3);
  s8(b, 6).Byte(0).ShortText(std::string("a\0b", 3));
  seeds.Add(b);
  Writer c;  // strutf16 and stream
  // This is strutf16 Assign of "hi" followed by the surrogate pair D800 DC00.
  c.Byte(1).Byte(0).ShortText(std::string("h\0i\0\x00\xD8\x00\xDC", 8)).Byte(0);
  // This is strutf16 call 3, a Reserve with b 100, so 300 units.
  c.Byte(1 + 3 * 3).Byte(1).ShortText("").Byte(100);
  c.Byte(1 + 3 * 4).Byte(0).ShortText("").Byte(1);
  c.Byte(1 + 3 * 5).Byte(1).ShortText("\xE2\x82\xAC x").Byte(0);
  c.Byte(2).Byte(0).ShortText(std::string("\0\1\2", 3)).Byte(0);
  c.Byte(2 + 3 * 3).Byte(1).ShortText("").Byte(50);
  c.Byte(2 + 3 * 4).Byte(0).ShortText("").Byte(1);
  // This is strutf8 call 13, and its last byte 3 selects the copy from stream slot 0.
  c.Byte(0 + 3 * 13).Byte(0).Byte(0).Byte(3);
  seeds.Add(c);
}
