#pragma once

#include <exception>
#include <string>

namespace qlogger {

// The logging library's exception. Thrown only inside sinks and caught by the
// logger core, which reports its text and goes on with the next record.
class qlogger_ex : public std::exception {
 public:
  explicit qlogger_ex(std::string msg);
  // Text is msg + ": " + the system's text for errno_value.
  qlogger_ex(const std::string& msg, int errno_value);
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

}  // namespace qlogger
