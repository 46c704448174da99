// QCVexoJson: the read-side JSON handle. Parse a text once, then walk it with
// getters that never throw: a missing member, a wrong kind of value or an
// index out of range gives an empty handle, 0 or an empty text.
//
// Ownership: a parse makes a new document that the handle shares; copies of a
// handle share it too. GetMember and At return handles that own a new document
// each (a deep copy of the element), so they outlive their source and may go
// to other threads. No locks: a handle and the handles sharing its document
// are used by one thread at a time.
#ifndef VEXO_BASE_STRINGS_VEXO_JSON_H_
#define VEXO_BASE_STRINGS_VEXO_JSON_H_

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/strings/strutf8.h"

class QCVexoJson {
 public:
  // Empty handle: no value, not valid.
  QCVexoJson() = default;
  // Empty handle, then Parse(text).
  explicit QCVexoJson(const char* text);

  // Parses the whole UTF-8 text into a new document. False on a null text
  // (nothing changes) and on a parse error, which is written to the log once
  // and leaves the handle empty and not valid. True on success.
  // Integers that fit 64 bits stay integers; other numbers become the nearest
  // double, so a printed document parses back to the same values. Numbers
  // beyond the double range and nesting deeper than 512 arrays or objects are
  // parse errors.
  bool Parse(const char* text);

  // Set by a successful parse and on the handles GetMember and At return.
  bool IsValid() const { return valid_; }

  // True when the value is an object that has the member.
  bool HasMember(const char* name) const;
  // A copy of the member's value; empty when the value is not an object or
  // has no such member.
  QCVexoJson GetMember(const char* name) const;
  // Element count of an array, else 0.
  uint32_t Size() const;
  // A copy of the element; empty when the value is not an array or the index
  // is not below its size.
  QCVexoJson At(uint32_t index) const;

  // The text of a string value up to its first NUL; empty otherwise.
  vexo::strutf8 GetString() const;
  std::string GetStdString() const;
  // An integer within the type's range, or a string value through the base
  // library's integer parsers (whose value is taken even when the text was
  // not one complete number, so "12abc" gives 12); 0 otherwise.
  int32_t GetInt() const;
  uint32_t GetUInt() const;
  uint64_t GetUInt64() const;
  // A number stored as floating point, or an integer within the signed
  // 32-bit range; 0.0 for anything else.
  double GetDouble() const;

  // Compact JSON text of the value (no blanks, no line breaks); empty for an
  // empty handle. Never a partial text: a value the writer refuses (a double
  // that is not finite, which only a document built by hand can hold) is
  // logged and gives an empty text.
  std::string ToString() const;
  // Compact JSON text of `value`; empty when it is 524,288 bytes or longer,
  // and on a refused value as for ToString.
  static vexo::strutf8 ToStrutf8(const rapidjson::Value& value);

 private:
  using Document = rapidjson::Document;

  // A handle owning a new document that holds a deep copy of `value`.
  static QCVexoJson CopyOf(const rapidjson::Value& value);

  std::shared_ptr<rapidjson::Value> value_;
  bool valid_ = false;
};

#endif  // VEXO_BASE_STRINGS_VEXO_JSON_H_
