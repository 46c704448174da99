#ifndef VEXO_BASE_STRINGS_NUMBER_PARSE_H_
#define VEXO_BASE_STRINGS_NUMBER_PARSE_H_

#include <cstdint>

// Strict integer parsers for 8-bit texts. The whole text must be one number:
// blanks (the space character only) may surround it; one sign may lead it
// (+ or - for StrToInt32, + only for the unsigned parsers); 0x or 0X starts a
// hexadecimal number, anything else is decimal. The digits may be missing,
// so a sign, 0x or blanks alone parse as 0.
//
// Return true when the text is one valid number that fits. `value` receives
// the parsed value in any case (0 for a null or empty text); on overflow it is
// not meaningful. A null `value` gives false. StrToInt32 accepts
// -2147483647 to 2147483647 (-2147483648 is rejected) and also negates
// hexadecimal numbers. Stateless; any thread may call them.
bool StrToInt32(const char* text, int32_t* value);
bool StrToUInt32(const char* text, uint32_t* value);
bool StrToUInt64(const char* text, uint64_t* value);

// Formats `value` in decimal into a new 21-byte heap block that the caller
// frees with free(); `*length` gets the digit count. Returns false, changing
// nothing, when an out pointer is null.
bool UInt64ToText(uint64_t value, char** text, int* length);

#endif  // VEXO_BASE_STRINGS_NUMBER_PARSE_H_
