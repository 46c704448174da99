#ifndef VEXO_BASE_STRINGS_FORMAT_STRING_H_
#define VEXO_BASE_STRINGS_FORMAT_STRING_H_

#include <cstdarg>
#include <string>

// printf-style formatting into a string of exactly the output's length, of
// any size. Never fails: when the C runtime refuses the format, the result is
// the format text followed by "(vsnprintf error)". Any thread may call it.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// FormatString over an argument list; `args` is left unread (it is copied).
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

#endif  // VEXO_BASE_STRINGS_FORMAT_STRING_H_
