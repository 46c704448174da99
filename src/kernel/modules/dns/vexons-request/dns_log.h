// Log lines of the name-service client and the local resolver: tag "dns",
// the writer's class text, a level (kVexoLogDebug .. kVexoLogError) and a
// printf-style text, written through the connection library's logger
// (QCWriteLog). Any thread.
#ifndef VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_DNS_LOG_H_
#define VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_DNS_LOG_H_

#include "base/log/log_writer.h"

inline constexpr const char kDnsLogTag[] = "dns";

// `cls` is a static text ("QCQNSTCPImpl", "QCLcalDNSImpl", ...).
void DnsLog(int level, const char* cls, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define DNS_LOG(level, cls, ...) DnsLog(level, cls, __LINE__, __VA_ARGS__)

#endif  // VEXO_KERNEL_MODULES_DNS_VEXONS_REQUEST_DNS_LOG_H_
