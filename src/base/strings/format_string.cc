/*
 * Formats in two passes over copies of args: vsnprintf first measures, then writes into a string
 * of exactly that length. FormatString only gathers its arguments for FormatStringV.
 */
#include "base/strings/format_string.h"

#include <cstdio>

std::string FormatStringV(const char* format, va_list args) {
  static constexpr char kError[] = "(vsnprintf error)";
  // A null format gives the marker alone.
  if (format == nullptr) return kError;
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return std::string(format) + kError;
  if (length == 0) return std::string();
  std::string result(static_cast<size_t>(length), '\0');
  va_list write;
  va_copy(write, args);
  // std::string keeps room for the terminator past size().
  std::vsnprintf(result.data(), result.size() + 1, format, write);
  va_end(write);
  return result;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatStringV(format, args);
  va_end(args);
  return result;
}
