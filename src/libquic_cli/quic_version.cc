/*
 * Builds the build-time text once, in yymmdd_hhmmss form, from the compiler's __DATE__ and
 * __TIME__. MonthOf turns the month abbreviation into its number.
 */
#include "libquic_cli/quic_version.h"

#include <cstring>

namespace quic {
namespace {

constexpr int MonthOf(const char* date) {
  constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; ++m) {
    if (date[0] == kMonths[3 * m] && date[1] == kMonths[3 * m + 1] &&
        date[2] == kMonths[3 * m + 2]) {
      return m + 1;
    }
  }
  // An unrecognized abbreviation gives 0, which is printed as "00".
  return 0;
}

}  // namespace

const char* QuicBuildTimeText() {
  // __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss".
  static const char* text = [] {
    // The text needs 13 characters plus the terminator. The static lambda runs only once, so every
    // call returns the same buffer.
    static char buffer[16];
    const char* date = __DATE__;
    const char* time = __TIME__;
    const int month = MonthOf(date);
    // __DATE__ pads a one-digit day with a space, so a day of " 5" is written as "05".
    const char day_tens = date[4] == ' ' ? '0' : date[4];
    buffer[0] = date[9];
    buffer[1] = date[10];
    buffer[2] = static_cast<char>('0' + month / 10);
    buffer[3] = static_cast<char>('0' + month % 10);
    buffer[4] = day_tens;
    buffer[5] = date[5];
    buffer[6] = '_';
    buffer[7] = time[0];
    buffer[8] = time[1];
    buffer[9] = time[3];
    buffer[10] = time[4];
    buffer[11] = time[6];
    buffer[12] = time[7];
    buffer[13] = '\0';
    return buffer;
  }();
  return text;
}

}  // namespace quic
