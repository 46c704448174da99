/*
 * Stateless helpers for the client connections: a worker thread name, socket buffer sizing with
 * step-down fallbacks, and IPv4 resolution that falls back to reading a literal address.
 */
#include "comp/core/conn_util.h"

#include <cstdio>
#include <vector>

#include "comp/core/engine_log.h"

namespace AVE {

namespace net = vexo::platform::net;

std::string WorkerName(const char* name, const char* suffix) {
  char text[128];
  if (name != nullptr && name[0] != '\0') {
    std::snprintf(text, sizeof(text), "%s-%s", name, suffix);
  } else {
    std::snprintf(text, sizeof(text), "%s", suffix);
  }
  // snprintf cuts a long name to 127 bytes plus the terminator.
  return text;
}

void TuneSocketBuffer(int fd, net::Option option, const char* size_line, const char* resize_line) {
  int size = 0;
  if (!net::GetOption(fd, option, &size)) return;
  LogPrint(size_line, size);
  if (size >= 131072) return;
  for (int wanted : {131072, 65536, 32768}) {
    // A size counts only when both the set and the read-back succeed; the logged value is what the
    // socket reports, not the requested one.
    if (net::SetOption(fd, option, wanted) && net::GetOption(fd, option, &size)) {
      LogPrint(resize_line, size);
      return;
    }
  }
}

bool ResolveIPv4(const char* host, uint16_t port, net::Address* out,
                 const char* lookup_error_line) {
  std::vector<net::Address> found;
  std::string error;
  if (net::Resolve(host, &found, &error)) {
    for (const net::Address& a : found) {
      if (a.family == net::Family::kIPv4) {
        *out = a;
        // The resolver's port is replaced by the caller's.
        out->port = port;
        return true;
      }
    }
  }
  // Reached both on resolver failure and when no IPv4 address was returned.
  LogPrint(lookup_error_line, host, net::LastError());
  return net::ParseAddressAs(net::Family::kIPv4, host, port, out);
}

}  // namespace AVE
