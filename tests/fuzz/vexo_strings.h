// The string helpers of tests/support, under the fuzz targets' namespace.
#ifndef VEXO_TESTS_FUZZ_VEXO_STRINGS_H_
#define VEXO_TESTS_FUZZ_VEXO_STRINGS_H_

#include "support/vexo_strings.h"

namespace fuzz {
using vexo::test::Str;
using vexo::test::Stream;
using vexo::test::Text;
using vexo::test::Units;
}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_VEXO_STRINGS_H_
