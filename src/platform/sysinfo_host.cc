/*
 * Reads host facts from uname and the /proc/self/exe link, returning an empty string whenever the
 * call fails.
 */
#include "platform/sysinfo_host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace vexo::platform {

std::string KernelRelease() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  return names.release;
}

std::string ExecutableFileName() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  std::string full(path, static_cast<size_t>(n));
  const size_t slash = full.rfind('/');
  // A path with no slash is returned whole.
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace vexo::platform
