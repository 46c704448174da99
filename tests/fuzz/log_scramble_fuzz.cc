// The main log's line scrambling: applied twice with the same key it gives
// the line back, and it never moves, adds or removes a line feed or a NUL.
//
// Input: [key as a short text][line bytes...].
#include <string>

#include "base/common/qlogger/line_formatter.h"
#include "base/common/qlogger/scramble.h"
#include "base/log/log_setup.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const std::string key = in.ShortText();
  const std::string line = in.Rest();
  std::string once = line;
  qlogger::ScrambleLine(once, key);
  FUZZ_CHECK(once.size() == line.size(), "same length");
  for (size_t i = 0; i < line.size(); ++i) {
    FUZZ_CHECK((line[i] == '\n') == (once[i] == '\n'), "line feeds stay where they are");
    FUZZ_CHECK((line[i] == '\0') == (once[i] == '\0'), "NULs stay where they are");
  }
  if (key.empty()) FUZZ_CHECK(once == line, "an empty key changes nothing");
  std::string twice = once;
  qlogger::ScrambleLine(twice, key);
  FUZZ_CHECK(twice == line, "scrambling twice gives the line back: " + fuzz::Hex(line));
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Lines as the logger renders them, under the main log's own key.
  qlogger::line_formatter formatter;
  qlogger::line_buffer lines;
  const char* texts[] = {"login room: r1, user: u1", "vXq\x01\x7f bytes \xe2\x82\xac", ""};
  for (const char* text : texts) {
    qlogger::log_record r;
    r.level = 1;
    r.wall_time = 17658432001234567;
    r.thread_id = 4242;
    r.tags = qlogger::LogTags({"room"});
    r.line = 120;
    r.module = "RoomMgr";
    r.text = text;
    r.thread_context = "mt";
    formatter.Format(r, lines);
  }
  std::string rendered(lines.data(), lines.size());
  seeds.Add(Writer().ShortText(VexoLog::kScrambleKey).Bytes(rendered));
  seeds.Add(Writer().ShortText(std::string("\n\0k", 3)).Bytes(rendered));
  seeds.Add(Writer().ShortText("").Bytes(rendered));
}
