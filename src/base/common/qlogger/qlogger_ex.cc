/*
 * Builds exception texts, appending the system's errno description in {fmt}'s "msg: text" form.
 */
#include "base/common/qlogger/qlogger_ex.h"

#include "base/common/qlogger/qfmt.h"

namespace qlogger {

qlogger_ex::qlogger_ex(std::string msg) : msg_(std::move(msg)) {}

qlogger_ex::qlogger_ex(const std::string& msg, int errno_value) {
  qfmt::memory_buffer out;
  qfmt::format_system_error(out, errno_value, msg.c_str());
  msg_ = qfmt::to_string(out);
}

}  // namespace qlogger
