// The base library's containers to and from std:: strings, for tests' and
// fuzz targets' checks.
#ifndef VEXO_TESTS_SUPPORT_VEXO_STRINGS_H_
#define VEXO_TESTS_SUPPORT_VEXO_STRINGS_H_

#include <string>

#include "base/strings/stream.h"
#include "base/strings/strutf16.h"
#include "base/strings/strutf8.h"

namespace vexo::test {

// Every byte or unit the container holds; empty when it holds none.
inline std::string Text(const vexo::strutf8& s) {
  return s.length() > 0 ? std::string(s.data(), s.length()) : std::string();
}
inline std::string Text(const vexo::stream& s) {
  return s.length() > 0 ? std::string(s.data(), s.length()) : std::string();
}
inline std::u16string Units(const vexo::strutf16& s) {
  return s.length() > 0 ? std::u16string(s.data(), s.length()) : std::u16string();
}

// Containers holding exactly the bytes of `s`, NULs included.
inline vexo::strutf8 Str(const std::string& s) {
  vexo::strutf8 out;
  out.SetData(s.data(), static_cast<uint32_t>(s.size()));
  return out;
}
inline vexo::stream Stream(const std::string& s) {
  return vexo::stream(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()));
}

}  // namespace vexo::test

#endif  // VEXO_TESTS_SUPPORT_VEXO_STRINGS_H_
