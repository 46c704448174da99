/*
 * Checks QCVexoJson, a handle over rapidjson documents, for its typed getters, its error reporting
 * and its limits. Parse failures are expected to clear the handle and write one line at level 3
 * under module QCVexoJson and tag utility. LogCapture collects those lines, while the RecordSink
 * test routes the same record through SetQCLogger into a qlogger sink. Further cases fix nesting
 * at 512 levels, refuse numbers outside the double range, check that printing and re-parsing keep
 * doubles exact, and cap ToStrutf8 at texts shorter than 524,288 bytes.
 */
#include "base/strings/vexo_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/common/qlogger/logger.h"
#include "base/common/qlogger/sink.h"
#include "base/conn_log_capture.h"
#include "base/log/conn_log.h"
#include "base/log/log_writer.h"

namespace {

using conn_test::LogCapture;

// Each row gives, for one JSON value, what every getter is expected to return, with 0 and "" as
// the fallbacks.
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
  // Integers convert only into types that hold them, so -7 gives 0 as unsigned and 12.5 gives 0 as
  // an integer; 3000000000 and the uint64 maximum also give 0 from GetDouble. Numeric strings are
  // read from their leading digits, hex included, but not as doubles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Every value is wrapped as member v of an object, so scalars, arrays and objects are all
    // parsed the same way.
    QCVexoJson doc((std::string("{\"v\":") + c.json + "}").c_str());
    ASSERT_TRUE(doc.IsValid());
    QCVexoJson v = doc.GetMember("v");
    EXPECT_TRUE(v.IsValid());
    EXPECT_EQ(v.GetInt(), c.as_int);
    EXPECT_EQ(v.GetUInt(), c.as_uint);
    EXPECT_EQ(v.GetUInt64(), c.as_uint64);
    EXPECT_EQ(v.GetDouble(), c.as_double);
    EXPECT_EQ(v.GetStdString(), c.as_string);
    // GetString's result may have no block, hence the length test before data() is read.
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
    // The handle first holds a valid document, so the checks show that a failed Parse discards it
    // instead of keeping the old content.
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
    // The line joins the parse error code and its message after a fixed prefix.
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
  // Each field, text included, is copied, so nothing refers to the record after the call returns.
  void WriteRecord(const qlogger::log_record& r) override {
    seen.push_back({r.level, r.module, r.tags, std::string(r.text)});
  }
  // Records are stored as they arrive, so there is nothing to flush.
  void FlushOutput() override {}
};

TEST(QCVexoJson, ParseErrorReachesTheConnectionLibraryLog) {
  auto sink = std::make_shared<RecordSink>();
  // The test keeps its own reference to the sink, so seen can still be read after the logger is
  // released below.
  SetQCLogger(qlogger::CreateMultiSinkLogger({sink}));
  QCVexoJson broken("[1,");
  SetQCLogger(nullptr);  // the last reference: queued records are written
  std::vector<RecordSink::Seen> lines;
  // Other modules may log through the same logger, so only QCVexoJson records are counted.
  for (const auto& r : sink->seen) {
    if (r.module == "QCVexoJson") lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].tags, qlogger::LogTags({"utility"}));
  // rfind from position 0 tests only the prefix; the rest of the message depends on where the
  // parse stopped.
  EXPECT_EQ(lines[0].text.rfind("json parse error: ", 0), 0u);
}

TEST(QCVexoJson, NullTextChangesNothing) {
  QCVexoJson handle("[1,2]");
  LogCapture log;
  // A null text is refused before any parsing: the two elements remain and nothing is logged.
  EXPECT_FALSE(handle.Parse(nullptr));
  EXPECT_TRUE(handle.IsValid());
  EXPECT_EQ(handle.Size(), 2u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(QCVexoJson, WalkingObjectsAndArrays) {
  QCVexoJson doc("{ \"list\" : [ 1, \"two\", { \"three\" : 3 } ],\n  \"name\" : \"x\" }");
  ASSERT_TRUE(doc.IsValid());
  // ToString prints the compact form, dropping all whitespace from the input.
  EXPECT_EQ(doc.ToString(), R"({"list":[1,"two",{"three":3}],"name":"x"})");
  EXPECT_EQ(doc.Size(), 0u);  // an object has no element count
  EXPECT_FALSE(doc.HasMember("missing"));
  EXPECT_FALSE(doc.GetMember("missing").IsValid());
  // At on an object, like GetMember on an array below, gives an invalid handle instead of failing.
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
    // The element is taken from a chain of temporaries, then the document goes out of scope; the
    // checks that follow show the element keeps the data it needs.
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

TEST(QCVexoJson, NestingIsBoundedNotRecursive) {
  // Deeper than any stack: the parse reports an error instead of crashing.
  for (const char* open : {"[", "{\"a\":"}) {
    SCOPED_TRACE(open);
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += open;
    LogCapture log;
    QCVexoJson doc;
    EXPECT_FALSE(doc.Parse(deep.c_str()));
    EXPECT_FALSE(doc.IsValid());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "json parse error: 16, Nesting deeper than 512 levels.");
  }
  // 512 levels parse, walk and print; 513 do not parse.
  for (int depth : {512, 513}) {
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    QCVexoJson doc(text.c_str());
    EXPECT_EQ(doc.IsValid(), depth == 512) << depth;
    if (doc.IsValid()) {
      EXPECT_EQ(doc.ToString(), text);
      // Each array holds exactly one nested array, so the third level has Size 1.
      EXPECT_EQ(doc.At(0).At(0).Size(), 1u);
    }
  }
}

TEST(QCVexoJson, NumbersBeyondTheDoubleRangeAreRefused) {
  // The member after the out-of-range number shows that the whole document is refused, not just
  // that value.
  for (const char* text : {R"({"a":1.8e308,"b":2})", "[-1.8e308]", "[1e400]"}) {
    SCOPED_TRACE(text);
    LogCapture log;
    QCVexoJson doc(text);
    EXPECT_FALSE(doc.IsValid());
    EXPECT_EQ(doc.ToString(), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "json parse error: 13, Number too big to be stored in double.");
  }
  // The largest double and values that round down to it or to 0 still parse.
  QCVexoJson edge("[1.7976931348623157e308,1.79769313486231575e308,1e-400]");
  ASSERT_TRUE(edge.IsValid());
  // Both spellings of the largest double print the same shortest form, and 1e-400 rounds to zero,
  // printed as 0.0.
  EXPECT_EQ(edge.ToString(), "[1.7976931348623157e308,1.7976931348623157e308,0.0]");

  // A document built by hand may hold infinity: the writer's refusal gives an
  // empty text, never the part written before it.
  rapidjson::Document built;
  built.SetObject();
  built.AddMember("a", std::numeric_limits<double>::infinity(), built.GetAllocator());
  built.AddMember("b", 2, built.GetAllocator());
  LogCapture log;
  EXPECT_EQ(QCVexoJson::ToStrutf8(built).length(), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "json write error: a number is not finite");
}

TEST(QCVexoJson, NumbersSurviveParseAndPrint) {
  struct NumberCase {
    const char* text;
    double value;  // the nearest double, as the compiler rounds the literal
  };
  const NumberCase cases[] = {
      {"184460006235335900132802561", 184460006235335900132802561.0},
      {"7E72", 7E72},
      {"-779E27", -779E27},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1.00000000000000011102230246251565404236316680908203125",
       1.00000000000000011102230246251565404236316680908203125},
      {"123456789012345678901234567890e-20", 123456789012345678901234567890e-20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = std::string("[") + c.text + "]";
    QCVexoJson doc(text.c_str());
    ASSERT_TRUE(doc.IsValid());
    EXPECT_EQ(doc.At(0).GetDouble(), c.value);
    // Printing, re-parsing and printing again must give the same double and the same text, so the
    // printed form is a fixed point.
    std::string printed = doc.ToString();
    QCVexoJson again(printed.c_str());
    ASSERT_TRUE(again.IsValid());
    EXPECT_EQ(again.At(0).GetDouble(), c.value) << printed;
    EXPECT_EQ(again.ToString(), printed);
  }
  // Integers that fit 64 bits stay exact integers.
  QCVexoJson ints("[9007199254740993,-9223372036854775808,18446744073709551615]");
  // 9007199254740993 is above 2^53, so a double could not hold it; the exact print shows it stays
  // a 64-bit integer.
  EXPECT_EQ(ints.ToString(), "[9007199254740993,-9223372036854775808,18446744073709551615]");
  EXPECT_EQ(ints.At(2).GetUInt64(), UINT64_MAX);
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
