/*
 * Builds the device and OS description texts. The OS text comes from parsing the kernel release
 * into up to three leading numbers plus a trailing extra part, which are then formatted with a
 * fixed platform id of 0.
 */
#include "base/log/platform_version.h"

#include <cctype>

#include "base/strings/strutf8.h"
#include "platform/sysinfo_host.h"

namespace {

// A strutf8 with null data gives an empty std::string.
std::string ToStd(const vexo::strutf8& text) {
  return text.data() != nullptr ? std::string(text.data(), text.length()) : std::string();
}

}  // namespace

std::string GetDeviceBrand() { return "linux"; }

std::string GetDeviceModel() { return std::string(); }

std::string OSVersionTextFromRelease(const std::string& release) {
  unsigned numbers[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    // A release that does not start with a digit leaves all three numbers at 0 and keeps the whole
    // release as the extra part.
    if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) break;
    unsigned value = 0;
    while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
      value = value * 10 + static_cast<unsigned>(release[pos] - '0');
      ++pos;
    }
    numbers[i] = value;
    // A dot continues to the next number only when a digit follows it. For example "6.x" gives 6,
    // stops at the '.', and leaves the extra part "x", so the result is "6_0_0_0_x".
    if (i < 2 && pos + 1 < release.size() && release[pos] == '.' &&
        std::isdigit(static_cast<unsigned char>(release[pos + 1]))) {
      ++pos;
    } else {
      break;
    }
  }
  std::string extra = release.substr(pos);
  // Only one leading separator is dropped: in "6.1.0-18-amd64" the scan stops at '-', so the extra
  // part "-18-amd64" becomes "18-amd64".
  if (!extra.empty() && (extra[0] == '-' || extra[0] == '.')) extra.erase(0, 1);
  const unsigned platform_id = 0;
  vexo::strutf8 text;
  if (!extra.empty()) {
    text.Format("%u_%u_%u_%u_%s", numbers[0], numbers[1], numbers[2], platform_id, extra.c_str());
  } else {
    // A release of "5.15" gives the numbers 5, 15 and 0 with no extra part, so the result is
    // "5_15_0_0".
    text.Format("%u_%u_%u_%u", numbers[0], numbers[1], numbers[2], platform_id);
  }
  return ToStd(text);
}

std::string GetOSVersionText() { return OSVersionTextFromRelease(vexo::platform::KernelRelease()); }

std::string GetPlatformVersionString() { return "linux:" + GetOSVersionText() + ":"; }
