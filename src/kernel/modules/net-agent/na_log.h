// The net agent's log lines: tag "NetAgent", the writer's class text, a level
// (kVexoLogDebug .. kVexoLogError) and a printf-style text, written through
// the connection library's logger (QCWriteLog). Any thread.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_NA_LOG_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_NA_LOG_H_

#include "base/log/log_writer.h"

inline constexpr const char kNetAgentLogTag[] = "NetAgent";

// `cls` is a static text ("QCLinkStream", "QCSocket", ...).
void NALog(int level, const char* cls, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define NA_LOG(level, cls, ...) NALog(level, cls, __LINE__, __VA_ARGS__)

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_NA_LOG_H_
