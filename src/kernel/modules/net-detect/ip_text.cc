#include "kernel/modules/net-detect/ip_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The address as 16 bytes, IPv4 in its mapped form.
bool ToBytes(const std::string& text, unsigned char out[16]) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(out, 0, 16);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

}  // namespace

bool SameIpAddress(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  unsigned char x[16];
  unsigned char y[16];
  if (ToBytes(a, x) && ToBytes(b, y)) return std::memcmp(x, y, 16) == 0;
  return a == b;
}
