#include "base/strings/vexo_json.h"

#include <locale.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log/conn_log.h"
#include "base/strings/format_string.h"
#include "base/strings/number_parse.h"

namespace {

constexpr const char* kModule = "QCVexoJson";
constexpr const char* kTag = "utility";

// Deepest nesting of arrays and objects a parse accepts. The parse itself
// keeps its own stack, but copying, printing and walking a document recurse
// once per level.
constexpr int kMaxDepth = 512;

void LogParseError(int code, const char* message) {
  ConnLog(kConnLogError, kModule, kTag, __LINE__,
          FormatString("json parse error: %d, %s", code, message));
}

// Builds the document from the reader's events, numbers converted here: an
// integer that fits 64 bits stays an integer, anything else becomes the
// nearest double (as strtod rounds, in the "C" locale), so that a printed
// document parses back to the same values. A number beyond the double range
// and nesting deeper than kMaxDepth stop the parse.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool StartObject() { return Enter() && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    return doc_.EndObject(members);
  }
  bool StartArray() { return Enter() && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    return doc_.EndArray(elements);
  }

  // `text` is the number as written, NUL-terminated.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const char* end = text + length;
    if (std::strpbrk(text, ".eE") == nullptr) {
      if (text[0] == '-') {
        int64_t i = 0;
        if (std::from_chars(text, end, i).ec == std::errc()) return doc_.Int64(i);
      } else {
        uint64_t u = 0;
        if (std::from_chars(text, end, u).ec == std::errc()) return doc_.Uint64(u);
      }
    }
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    double d = strtod_l(text, nullptr, c_locale);
    if (!std::isfinite(d)) {
      refusal_ = rapidjson::kParseErrorNumberTooBig;
      return false;
    }
    return doc_.Double(d);
  }

  // Why the builder stopped the parse, or kParseErrorNone.
  rapidjson::ParseErrorCode refusal() const { return refusal_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    refusal_ = rapidjson::kParseErrorTermination;
    return false;
  }

  rapidjson::Document& doc_;
  int depth_ = 0;
  rapidjson::ParseErrorCode refusal_ = rapidjson::kParseErrorNone;
};

// Compact JSON text, doubles with up to 324 decimal places; false, with an
// empty text, when the writer refuses a value (a double that is not finite).
bool Serialize(const rapidjson::Value& value, std::string* text) {
  rapidjson::StringBuffer buffer;  // starts at 256 bytes, grows as needed
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.SetMaxDecimalPlaces(324);
  if (!value.Accept(writer)) {
    ConnLog(kConnLogError, kModule, kTag, __LINE__, "json write error: a number is not finite");
    text->clear();
    return false;
  }
  text->assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace

QCVexoJson::QCVexoJson(const char* text) { Parse(text); }

bool QCVexoJson::Parse(const char* text) {
  if (text == nullptr) return false;
  auto doc = std::make_shared<Document>();
  DocumentBuilder builder(*doc);
  rapidjson::ParseResult result;
  // Iterative: the reader keeps its own stack rather than recursing per level.
  auto events = [&text, &builder, &result](Document&) {
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::StringStream in(text);
    rapidjson::Reader reader;
    result = reader.Parse<kFlags>(in, builder);
    return !result.IsError();
  };
  doc->Populate(events);
  if (result.IsError()) {
    if (builder.refusal() == rapidjson::kParseErrorTermination) {
      LogParseError(rapidjson::kParseErrorTermination,
                    FormatString("Nesting deeper than %d levels.", kMaxDepth).c_str());
    } else {
      auto code =
          builder.refusal() != rapidjson::kParseErrorNone ? builder.refusal() : result.Code();
      LogParseError(static_cast<int>(code), rapidjson::GetParseError_En(code));
    }
    value_.reset();
    valid_ = false;
    return false;
  }
  // The handle points at the root and shares the document that holds it.
  value_ = std::shared_ptr<rapidjson::Value>(doc, doc.get());
  valid_ = true;
  return true;
}

QCVexoJson QCVexoJson::CopyOf(const rapidjson::Value& value) {
  auto doc = std::make_shared<Document>();
  doc->CopyFrom(value, doc->GetAllocator());
  QCVexoJson handle;
  handle.value_ = std::shared_ptr<rapidjson::Value>(doc, doc.get());
  handle.valid_ = true;
  return handle;
}

bool QCVexoJson::HasMember(const char* name) const {
  return value_ && name != nullptr && value_->IsObject() && value_->HasMember(name);
}

QCVexoJson QCVexoJson::GetMember(const char* name) const {
  if (!HasMember(name)) return QCVexoJson();
  return CopyOf((*value_)[name]);
}

uint32_t QCVexoJson::Size() const {
  return value_ && value_->IsArray() ? static_cast<uint32_t>(value_->Size()) : 0;
}

QCVexoJson QCVexoJson::At(uint32_t index) const {
  if (index >= Size()) return QCVexoJson();
  return CopyOf((*value_)[index]);
}

vexo::strutf8 QCVexoJson::GetString() const {
  if (!value_ || !value_->IsString()) return vexo::strutf8();
  return vexo::strutf8(value_->GetString());  // up to the first NUL
}

std::string QCVexoJson::GetStdString() const {
  if (!value_ || !value_->IsString()) return std::string();
  return std::string(value_->GetString());
}

int32_t QCVexoJson::GetInt() const {
  if (!value_) return 0;
  if (value_->IsInt()) return value_->GetInt();
  if (value_->IsString()) {
    int32_t n = 0;
    StrToInt32(value_->GetString(), &n);
    return n;
  }
  return 0;
}

uint32_t QCVexoJson::GetUInt() const {
  if (!value_) return 0;
  if (value_->IsUint()) return value_->GetUint();
  if (value_->IsString()) {
    uint32_t n = 0;
    StrToUInt32(value_->GetString(), &n);
    return n;
  }
  return 0;
}

uint64_t QCVexoJson::GetUInt64() const {
  if (!value_) return 0;
  if (value_->IsUint64()) return value_->GetUint64();
  if (value_->IsString()) {
    uint64_t n = 0;
    StrToUInt64(value_->GetString(), &n);
    return n;
  }
  return 0;
}

double QCVexoJson::GetDouble() const {
  if (!value_) return 0.0;
  if (value_->IsDouble()) return value_->GetDouble();
  if (value_->IsInt()) return static_cast<double>(value_->GetInt());
  return 0.0;
}

std::string QCVexoJson::ToString() const {
  std::string text;
  if (value_) Serialize(*value_, &text);
  return text;
}

vexo::strutf8 QCVexoJson::ToStrutf8(const rapidjson::Value& value) {
  std::string text;
  vexo::strutf8 out;
  if (Serialize(value, &text)) out.Format("%s", text.c_str());
  return out;
}
