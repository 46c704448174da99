// Media side information from a peer: it splits exactly when it holds the
// 4-byte header, the header reads big-endian, and the payload is the rest of
// the bytes, in place.
#include <cstring>
#include <string>

#include "comp/core/engine/media_side_info.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int length = static_cast<int>(size > 65536 ? 65536 : size);
  AVE::MediaSideInfoParts parts;
  const bool split = AVE::SplitMediaSideInfo(data, length, &parts);
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  FUZZ_CHECK(split == (data != nullptr && length >= 4), "splits exactly with a header: " +
                                                            fuzz::Hex(bytes));
  if (!split) return 0;
  FUZZ_CHECK(parts.payload == data + 4 && parts.length == length - 4,
             "the payload is the rest: " + fuzz::Hex(bytes));
  const uint32_t header = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                          (uint32_t{data[2]} << 8) | data[3];
  FUZZ_CHECK(parts.header == header, "the header reads big-endian: " + fuzz::Hex(bytes));
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  seeds.Add(std::string_view());
  seeds.Add(Writer().Bytes("\x01\x02\x03"));
  seeds.Add(Writer().Bytes(std::string_view("\x00\x00\x00\x01", 4)));
  seeds.Add(Writer().Bytes(std::string_view("\x01\x02\x03\x04side information", 20)));
}
