// Helpers shared by the engine's client connections. Reentrant; no state.
#ifndef VEXO_COMP_CORE_CONN_UTIL_H_
#define VEXO_COMP_CORE_CONN_UTIL_H_

#include <cstdint>
#include <string>

#include "platform/net_socket.h"

namespace AVE {

// "<name>-<suffix>" (just the suffix without a name), cut to 127 bytes.
std::string WorkerName(const char* name, const char* suffix);

// Logs the socket's buffer size with `size_line`; below 131072 bytes tries
// 131072, 65536 and 32768 until one is taken and logs the new size with
// `resize_line`. Each line has one %d.
void TuneSocketBuffer(int fd, vexo::platform::net::Option option, const char* size_line,
                      const char* resize_line);

// The first IPv4 address of `host` from the system resolver; when that
// fails, logs `lookup_error_line` (%s host, %d error) and reads the host as
// a dotted address. False when that fails too.
bool ResolveIPv4(const char* host, uint16_t port, vexo::platform::net::Address* out,
                 const char* lookup_error_line);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CONN_UTIL_H_
