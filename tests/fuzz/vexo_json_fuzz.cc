// QCVexoJson: parse any text, walk what parsed, print it. A printed document
// parses back to the same document and prints to the same text again.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "base/strings/vexo_json.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"

namespace {

using fuzz::Text;

// Bounds the walk, which copies each element it visits.
constexpr int kWalkBudget = 2000;

// Visits members and elements through the handle's getters, checking each
// against the document the same text gives to RapidJSON directly.
void Walk(const QCVexoJson& handle, const rapidjson::Value& value, int* budget) {
  if (--*budget < 0) return;
  FUZZ_CHECK(handle.IsValid(), "a reachable element is valid");
  (void)handle.GetInt();
  (void)handle.GetUInt();
  (void)handle.GetUInt64();
  (void)handle.GetDouble();
  std::string s = handle.GetStdString();
  FUZZ_CHECK(Text(handle.GetString()) == s, "both string getters agree");
  if (value.IsArray()) {
    FUZZ_CHECK(handle.Size() == value.Size(), "element count");
    for (uint32_t i = 0; i < handle.Size() && *budget > 0; ++i)
      Walk(handle.At(i), value[i], budget);
    FUZZ_CHECK(!handle.At(handle.Size()).IsValid(), "no element past the end");
  } else if (value.IsObject()) {
    for (auto it = value.MemberBegin(); it != value.MemberEnd() && *budget > 0; ++it) {
      const char* name = it->name.GetString();
      // Names are C texts: one with a NUL inside is looked up up to the NUL.
      if (std::strlen(name) != it->name.GetStringLength()) continue;
      FUZZ_CHECK(handle.HasMember(name), std::string("member ") + name);
      Walk(handle.GetMember(name), value[name], budget);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // parsed up to a NUL
  QCVexoJson doc;
  if (!doc.Parse(text.c_str())) {
    FUZZ_CHECK(!doc.IsValid() && doc.ToString().empty(), "a failed parse leaves nothing");
    return 0;
  }
  std::string printed = doc.ToString();
  FUZZ_CHECK(!printed.empty(), "a parsed document prints");

  QCVexoJson again;
  FUZZ_CHECK(again.Parse(printed.c_str()), "printed text parses: " + printed);
  FUZZ_CHECK(again.ToString() == printed,
             "print, parse, print is stable: " + printed + " / " + again.ToString());

  rapidjson::Document direct;
  direct.Parse(printed.c_str());
  FUZZ_CHECK(!direct.HasParseError(), "printed text is plain JSON: " + printed);
  int budget = kWalkBudget;
  Walk(doc, direct, &budget);

  // RapidJSON's own parse may round numbers differently: compare the static
  // printer with RapidJSON's writer on the same document.
  rapidjson::StringBuffer plain;
  rapidjson::Writer<rapidjson::StringBuffer> writer(plain);
  writer.SetMaxDecimalPlaces(324);
  FUZZ_CHECK(direct.Accept(writer), "RapidJSON prints its own parse");
  vexo::strutf8 s = QCVexoJson::ToStrutf8(direct);
  FUZZ_CHECK(plain.GetSize() >= 524288 || Text(s) == plain.GetString(),
             "ToStrutf8 prints as the writer does");
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Documents printed by the writer itself, and texts as peers send them.
  const char* texts[] = {
      R"({"code":0,"message":"ok","data":{"list":[1,"two",{"three":3.5}],"flag":true,"none":null}})",
      R"([0.1,1e300,-2.5,-0.0,18446744073709551615,-9223372036854775808,4.9e-324])",
      R"({"s":"a\u0000b\ud83d\ude00\n\"","k\u00e9y":"\u00e9"})",
      R"({"a":{"b":{"c":{"d":[[[[]]]]}}}})",
      "  {\n \"spaces\" : [ 1 , 2 ] \n}  ",
      R"({"v":"12abc","w":"0x1F","x":"-7"})",
  };
  for (const char* t : texts) {
    seeds.Add(t);
    QCVexoJson doc(t);
    if (doc.IsValid()) seeds.Add(doc.ToString());
  }
}
