/*
 * Pins the exact text that line_formatter produces for one record and for small variations of it.
 * That covers the wall-clock prefix, elapsed milliseconds, level letter, context:thread id,
 * module:line, tags and text. Each table case copies the base record, applies one change and
 * compares the full rendered line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/common/qlogger/line_formatter.h"
#include "base/common/qlogger/simple_sinks.h"

namespace qlogger {
namespace {

// 2023-12-12 19:30:01.123 UTC in 100 ns units.
constexpr int64_t kWall = 1702409401LL * 10000000 + 1234567;

class LineFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forces UTC, so the wall time renders as the expected strings assume on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static log_record Record() {
    log_record r;
    r.level = level::kInfo;
    r.wall_time = kWall;
    r.logger_start = 5'000'000'000;
    // 812,999,999 after logger_start renders as [812]: the elapsed milliseconds are truncated, not
    // rounded.
    r.steady_time = r.logger_start + 812'999'999;
    r.thread_id = 4711;
    r.thread_context = "mt";
    r.module = "AVApi";
    r.line = 1014;
    r.tags = {"initlog"};
    r.text = "Init encrypt log. level:4";
    return r;
  }
  static std::string Render(const log_record& r) {
    line_formatter f;
    line_buffer out;
    f.Format(r, out);
    return std::string(out.data(), out.size());
  }
};

TEST_F(LineFormatTest, Layouts) {
  struct Case {
    const char* name;
    std::function<void(log_record&)> change;
    const char* expected;
  };
  // The fraction 1,234,567 hundred-ns units shows as .123. An elapsed value of -1,500,000 shows as
  // -1, truncated toward zero. kWall - 1,230,000 + 70,000 leaves 74,567 units, shown zero-padded
  // as .007.
  const Case cases[] = {
      {"full line", [](log_record&) {},
       "[1212 19:30:01.123][812][I][mt:4711][AVApi:1014][initlog]:Init encrypt log. level:4\n"},
      {"line 0 hides the module", [](log_record& r) { r.line = 0; },
       "[1212 19:30:01.123][812][I][mt:4711][:][initlog]:Init encrypt log. level:4\n"},
      {"no tags", [](log_record& r) { r.tags.clear(); },
       "[1212 19:30:01.123][812][I][mt:4711][AVApi:1014]:Init encrypt log. level:4\n"},
      {"two tags and an empty one, in order",
       [](log_record& r) {
         // Tags render in their given order, an empty one as [].
         r.tags = {"api", "", "7"};
       },
       "[1212 19:30:01.123][812][I][mt:4711][AVApi:1014][api][][7]:Init encrypt log. level:4\n"},
      {"negative line", [](log_record& r) { r.line = -3; },
       "[1212 19:30:01.123][812][I][mt:4711][AVApi:-3][initlog]:Init encrypt log. level:4\n"},
      {"empty context", [](log_record& r) { r.thread_context.clear(); },
       "[1212 19:30:01.123][812][I][:4711][AVApi:1014][initlog]:Init encrypt log. level:4\n"},
      {"record made before the logger started",
       [](log_record& r) { r.steady_time = r.logger_start - 1'500'000; },
       "[1212 19:30:01.123][-1][I][mt:4711][AVApi:1014][initlog]:Init encrypt log. level:4\n"},
      {"millisecond padding", [](log_record& r) { r.wall_time = kWall - 1230000 + 70000; },
       "[1212 19:30:01.007][812][I][mt:4711][AVApi:1014][initlog]:Init encrypt log. level:4\n"},
      {"text kept as it is", [](log_record& r) { r.text = "a:[b]\tc"; },
       "[1212 19:30:01.123][812][I][mt:4711][AVApi:1014][initlog]:a:[b]\tc\n"},
  };
  for (const Case& c : cases) {
    log_record r = Record();
    c.change(r);
    EXPECT_EQ(Render(r), c.expected) << c.name;
  }
}

TEST_F(LineFormatTest, LevelLetters) {
  const std::string letters = "DIWECO";
  for (int level = 0; level <= 5; ++level) {
    log_record r = Record();
    r.level = level;
    // Offset 24 skips the 19-character time prefix and the five characters of [812]; levels 0..5
    // map to D, I, W, E, C, O.
    EXPECT_EQ(Render(r).substr(24, 3), std::string("[") + letters[level] + "]") << level;
  }
}

TEST_F(LineFormatTest, DatePrefixFollowsTheSecond) {
  // One formatter across a second boundary and a month change.
  line_formatter f;
  log_record r = Record();
  // 9,990,000 hundred-ns units is .999; the last value is one second later and crosses into a new
  // month and year, so each record must get its own date, not one left from the previous call.
  const int64_t wall[] = {kWall, kWall + 10000000, 1704067199LL * 10000000 + 9990000,
                          1704067200LL * 10000000};
  const char* expected[] = {"[1212 19:30:01.123]", "[1212 19:30:02.123]", "[1231 23:59:59.999]",
                            "[0101 00:00:00.000]"};
  for (int i = 0; i < 4; ++i) {
    r.wall_time = wall[i];
    line_buffer out;
    f.Format(r, out);
    EXPECT_EQ(std::string(out.data(), 19), expected[i]);
  }
}

}  // namespace
}  // namespace qlogger
