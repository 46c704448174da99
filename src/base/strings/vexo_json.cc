#include "base/strings/vexo_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/log/conn_log.h"
#include "base/strings/format_string.h"
#include "base/strings/number_parse.h"

namespace {

constexpr const char* kModule = "QCVexoJson";
constexpr const char* kTag = "utility";

// Compact JSON text, doubles with up to 324 decimal places.
std::string Serialize(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;  // starts at 256 bytes, grows as needed
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.SetMaxDecimalPlaces(324);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

QCVexoJson::QCVexoJson(const char* text) { Parse(text); }

bool QCVexoJson::Parse(const char* text) {
  if (text == nullptr) return false;
  auto doc = std::make_shared<Document>();
  doc->Parse(text);
  if (doc->HasParseError()) {
    ConnLog(kConnLogError, kModule, kTag, __LINE__,
            FormatString("json parse error: %d, %s", static_cast<int>(doc->GetParseError()),
                         rapidjson::GetParseError_En(doc->GetParseError())));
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
  if (!value_) return std::string();
  return Serialize(*value_);
}

vexo::strutf8 QCVexoJson::ToStrutf8(const rapidjson::Value& value) {
  std::string text = Serialize(value);
  vexo::strutf8 out;
  out.Format("%s", text.c_str());
  return out;
}
