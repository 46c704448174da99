/*
 * Joins a namespace by opening its file under /var/run/netns and passing that descriptor to setns
 * with CLONE_NEWNET.
 */
#include "platform/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace vexo::platform::net {

bool EnterNetNamespace(const std::string& name) {
  std::string path = "/var/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

}  // namespace vexo::platform::net
