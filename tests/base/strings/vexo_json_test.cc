#include "base/strings/vexo_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/common/qlogger/logger.h"
#include "base/common/qlogger/sink.h"
#include "base/conn_log_capture.h"
#include "base/log/conn_log.h"
#include "base/log/log_writer.h"

namespace {

using conn_test::LogCapture;

struct ValueCase {
  const char* json;  // the value of member "v"
  int32_t as_int;
  uint32_t as_uint;
  uint64_t as_uint64;
  double as_double;
  const char* as_string;
};

TEST(QCVexoJson, GettersConvertByKind) {
  const ValueCase cases[] = {
      {"12", 12, 12, 12, 12.0, ""},
      {"-7", -7, 0, 0, -7.0, ""},
      {"12.5", 0, 0, 0, 12.5, ""},
      {"3000000000", 0, 3000000000u, 3000000000u, 0.0, ""},
      {"18446744073709551615", 0, 0, UINT64_MAX, 0.0, ""},
      {"\"12\"", 12, 12, 12, 0.0, "12"},
      {"\"12abc\"", 12, 12, 12, 0.0, "12abc"},
      {"\"0x1F\"", 31, 31, 31, 0.0, "0x1F"},
      {"\"text\"", 0, 0, 0, 0.0, "text"},
      {"\"a\\u0000b\"", 0, 0, 0, 0.0, "a"},  // up to the first NUL
      {"true", 0, 0, 0, 0.0, ""},
      {"null", 0, 0, 0, 0.0, ""},
      {"[1]", 0, 0, 0, 0.0, ""},
      {"{\"x\":1}", 0, 0, 0, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    QCVexoJson doc((std::string("{\"v\":") + c.json + "}").c_str());
    ASSERT_TRUE(doc.IsValid());
    QCVexoJson v = doc.GetMember("v");
    EXPECT_TRUE(v.IsValid());
    EXPECT_EQ(v.GetInt(), c.as_int);
    EXPECT_EQ(v.GetUInt(), c.as_uint);
    EXPECT_EQ(v.GetUInt64(), c.as_uint64);
    EXPECT_EQ(v.GetDouble(), c.as_double);
    EXPECT_EQ(v.GetStdString(), c.as_string);
    vexo::strutf8 text = v.GetString();
    EXPECT_EQ(text.length() > 0 ? std::string(text.data(), text.length()) : std::string(),
              c.as_string);
  }
}

struct ParseFailure {
  const char* text;
  int code;
  const char* message;
};

TEST(QCVexoJson, ParseFailureLogsOnceAndLeavesTheHandleInvalid) {
  const ParseFailure cases[] = {
      {"", 1, "The document is empty."},
      {" \t\r\n", 1, "The document is empty."},
      {"{} []", 2, "The document root must not be followed by other values."},
      {"{\"a\":", 3, "Invalid value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QCVexoJson handle("{\"before\":1}");
    ASSERT_TRUE(handle.IsValid());
    LogCapture log;
    EXPECT_FALSE(handle.Parse(c.text));
    EXPECT_FALSE(handle.IsValid());
    EXPECT_FALSE(handle.HasMember("before"));
    EXPECT_EQ(handle.ToString(), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 3);
    EXPECT_EQ(log.lines()[0].module, "QCVexoJson");
    EXPECT_EQ(log.lines()[0].tag, "utility");
    EXPECT_EQ(log.lines()[0].text,
              "json parse error: " + std::to_string(c.code) + ", " + c.message);
  }
}

// Keeps the records that reach it.
class RecordSink : public qlogger::sink {
 public:
  struct Seen {
    int level;
    std::string module;
    qlogger::LogTags tags;
    std::string text;
  };
  std::vector<Seen> seen;  // read after the logger is gone

 protected:
  void WriteRecord(const qlogger::log_record& r) override {
    seen.push_back({r.level, r.module, r.tags, std::string(r.text)});
  }
  void FlushOutput() override {}
};

TEST(QCVexoJson, ParseErrorReachesTheConnectionLibraryLog) {
  auto sink = std::make_shared<RecordSink>();
  SetQCLogger(qlogger::CreateMultiSinkLogger({sink}));
  QCVexoJson broken("[1,");
  SetQCLogger(nullptr);  // the last reference: queued records are written
  std::vector<RecordSink::Seen> lines;
  for (const auto& r : sink->seen) {
    if (r.module == "QCVexoJson") lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].tags, qlogger::LogTags({"utility"}));
  EXPECT_EQ(lines[0].text.rfind("json parse error: ", 0), 0u);
}

TEST(QCVexoJson, NullTextChangesNothing) {
  QCVexoJson handle("[1,2]");
  LogCapture log;
  EXPECT_FALSE(handle.Parse(nullptr));
  EXPECT_TRUE(handle.IsValid());
  EXPECT_EQ(handle.Size(), 2u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(QCVexoJson, WalkingObjectsAndArrays) {
  QCVexoJson doc("{ \"list\" : [ 1, \"two\", { \"three\" : 3 } ],\n  \"name\" : \"x\" }");
  ASSERT_TRUE(doc.IsValid());
  EXPECT_EQ(doc.ToString(), R"({"list":[1,"two",{"three":3}],"name":"x"})");
  EXPECT_EQ(doc.Size(), 0u);  // an object has no element count
  EXPECT_FALSE(doc.HasMember("missing"));
  EXPECT_FALSE(doc.GetMember("missing").IsValid());
  EXPECT_FALSE(doc.At(0).IsValid());

  QCVexoJson list = doc.GetMember("list");
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_FALSE(list.GetMember("three").IsValid());  // not an object
  EXPECT_FALSE(list.At(3).IsValid());               // index equal to the size
  EXPECT_EQ(list.At(0).GetInt(), 1);
  EXPECT_EQ(list.At(1).GetStdString(), "two");
  EXPECT_EQ(list.At(2).GetMember("three").GetInt(), 3);
}

TEST(QCVexoJson, ElementsOutliveTheirSource) {
  QCVexoJson element;
  {
    QCVexoJson doc("{\"inner\":{\"v\":[10,20]}}");
    element = doc.GetMember("inner").GetMember("v");
  }
  ASSERT_EQ(element.Size(), 2u);
  EXPECT_EQ(element.At(1).GetInt(), 20);
  EXPECT_EQ(element.ToString(), "[10,20]");
}

TEST(QCVexoJson, SerialisationKeepsDoublesExact) {
  QCVexoJson doc("[0.1, 1e300, -2.5]");
  ASSERT_TRUE(doc.IsValid());
  EXPECT_EQ(doc.ToString(), "[0.1,1e300,-2.5]");

  rapidjson::Document value;
  value.Parse("{\"k\": [true, null]}");
  vexo::strutf8 text = QCVexoJson::ToStrutf8(value);
  EXPECT_EQ(std::string(text.data(), text.length()), R"({"k":[true,null]})");

  // A text of 524,288 bytes or more comes out empty; one byte less is whole.
  for (size_t size : {size_t{524287}, size_t{524288}}) {
    rapidjson::Document big;
    std::string chars(size - 2, 'a');  // the text adds two quotes
    big.SetString(chars.data(), static_cast<rapidjson::SizeType>(chars.size()), big.GetAllocator());
    EXPECT_EQ(QCVexoJson::ToStrutf8(big).length(), size < 524288 ? size : 0u) << size;
  }
}

TEST(QCVexoJson, EmptyHandleGivesNeutralValues) {
  QCVexoJson empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.GetInt(), 0);
  EXPECT_EQ(empty.GetUInt64(), 0u);
  EXPECT_EQ(empty.GetDouble(), 0.0);
  EXPECT_EQ(empty.GetString().length(), 0u);
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_FALSE(empty.HasMember("a"));
  EXPECT_EQ(empty.ToString(), "");
}

}  // namespace
