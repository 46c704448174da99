// Base64 and hexadecimal decoding of any text, and both encodings of any
// bytes: decoding what was encoded gives the bytes back, and a decoded text
// re-encodes to a text that decodes to the same bytes.
#include <string>
#include <vector>

#include "base/file/crypto_util.h"
#include "base/strings/stream.h"
#include "base/strings/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"

namespace {

using fuzz::Str;
using fuzz::Text;

std::string Base64RoundTrip(const std::string& bytes) {
  vexo::strutf8 text;
  Base64Encode(text, bytes.data(), static_cast<int>(bytes.size()));
  FUZZ_CHECK(text.length() == (bytes.size() + 2) / 3 * 4, "Base64 length");
  vexo::stream back;
  Base64Decode(back, text);
  return Text(back);
}

std::string HexRoundTrip(const std::string& bytes) {
  vexo::strutf8 text;
  HexEncode(text, bytes.data(), static_cast<uint32_t>(bytes.size()));
  FUZZ_CHECK(text.length() == 2 * bytes.size(), "hex length");
  vexo::stream back;
  HexDecode(back, text);
  return Text(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(Base64RoundTrip(input) == input, "Base64 encode then decode: " + fuzz::Hex(input));
  FUZZ_CHECK(HexRoundTrip(input) == input, "hex encode then decode: " + fuzz::Hex(input));

  // The input as a text to decode.
  vexo::stream decoded;
  Base64Decode(decoded, Str(input));
  FUZZ_CHECK(decoded.length() <= input.size() * 3 / 4 + 2, "Base64 output bound");
  FUZZ_CHECK(Base64RoundTrip(Text(decoded)) == Text(decoded), "decoded Base64 re-encodes");
  // The raw decoder writes into a block of exactly length + 1 bytes.
  std::vector<unsigned char> raw(input.size() + 1);
  int n = Base64DecodeRaw(raw.data(), input.data(), static_cast<int>(input.size()));
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) == decoded.length(), "both Base64 decoders agree");

  vexo::stream hex;
  HexDecode(hex, Str(input));
  FUZZ_CHECK(hex.length() == input.size() / 2, "hex output length");
  vexo::strutf8 lower;
  HexEncode(lower, hex.data(), hex.length());
  vexo::stream again;
  HexDecode(again, lower);
  FUZZ_CHECK(Text(again) == Text(hex), "decoded hex re-encodes: " + Text(lower));
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  const std::string samples[] = {"", "f", "fo", "foo", std::string("\0\xff\x10 bytes", 9)};
  for (const std::string& s : samples) {
    seeds.Add(s);
    vexo::strutf8 text;
    Base64Encode(text, s.data(), static_cast<int>(s.size()));
    seeds.Add(Text(text));
    HexEncode(text, s.data(), static_cast<uint32_t>(s.size()));
    seeds.Add(Text(text));
  }
  seeds.Add("QUJD=RA==");  // a pad in the middle
  seeds.Add("A*B*C*D*");   // characters outside the alphabet
  seeds.Add("0aFg7");      // a non-digit and an odd last character
}
