/*
 * Formats a printf-style message and writes it to the connection logger under the dns tag, with
 * the caller's class and line.
 */
#include "kernel/modules/dns/vexons-request/dns_log.h"

#include <cstdarg>

#include "base/strings/format_string.h"

void DnsLog(int level, const char* cls, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  QCWriteLog(MakeLogTags(kDnsLogTag), level, cls, line, text);
}
