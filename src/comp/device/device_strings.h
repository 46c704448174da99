// Small helpers of the device code: heap copies of texts for the C-style
// interfaces (freed with free), and backend results as the numbers that the
// log lines print.
#ifndef VEXO_COMP_DEVICE_DEVICE_STRINGS_H_
#define VEXO_COMP_DEVICE_DEVICE_STRINGS_H_

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/audio/audio_backend.h"

namespace AVE {

// A malloc'ed copy of `text`; null when memory runs out.
inline char* CopyToHeap(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The result code as the "0x%X" of a log line prints it.
inline unsigned ResultCode(vexo::platform::audio::AudioResult result) {
  return static_cast<unsigned>(static_cast<int>(result));
}

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DEVICE_STRINGS_H_
