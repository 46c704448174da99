// Media side information as a play channel's video decoder proxy delivers
// it from the peer: a 4-byte big-endian header, then the payload. The second
// form of the side-information callback receives the two apart.
//
// Thread rule: a pure function; any thread.
#ifndef VEXO_COMP_CORE_ENGINE_MEDIA_SIDE_INFO_H_
#define VEXO_COMP_CORE_ENGINE_MEDIA_SIDE_INFO_H_

#include <cstdint>

namespace AVE {

struct MediaSideInfoParts {
  const unsigned char* payload = nullptr;
  int length = 0;
  uint32_t header = 0;
};

// Splits `data` into header and payload; false (nothing written) for null
// data or fewer than 4 bytes, which carry no header.
inline bool SplitMediaSideInfo(const unsigned char* data, int length, MediaSideInfoParts* out) {
  if (data == nullptr || length < 4) return false;
  out->header = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
                (static_cast<uint32_t>(data[2]) << 8) | static_cast<uint32_t>(data[3]);
  out->payload = data + 4;
  out->length = length - 4;
  return true;
}

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_MEDIA_SIDE_INFO_H_
