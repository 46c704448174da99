// What the operating system tells about the host and the running program,
// for the log header and the platform version text.
//
// Any thread may call these; nothing here keeps state. A failure returns an
// empty text.
#ifndef VEXO_PLATFORM_SYSINFO_HOST_H_
#define VEXO_PLATFORM_SYSINFO_HOST_H_

#include <string>

namespace vexo::platform {

// The kernel's release text (uname), for example "6.1.0-18-amd64".
std::string KernelRelease();

// The file name (without folder) of the running program's executable.
std::string ExecutableFileName();

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_SYSINFO_HOST_H_
