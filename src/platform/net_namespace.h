// Network namespaces, for tests that build their own small networks.
//
// EnterNetNamespace moves the calling thread (only that thread) into the
// named namespace made by `ip netns add`; sockets the thread opens afterwards,
// and threads it creates, live in that namespace. Returns false (errno set)
// when the namespace does not exist or the caller lacks CAP_SYS_ADMIN.
#ifndef VEXO_PLATFORM_NET_NAMESPACE_H_
#define VEXO_PLATFORM_NET_NAMESPACE_H_

#include <string>

namespace vexo::platform::net {

bool EnterNetNamespace(const std::string& name);

}  // namespace vexo::platform::net

#endif  // VEXO_PLATFORM_NET_NAMESPACE_H_
