#pragma once

// The logging library formats through {fmt}, under its own alias so that the
// library's code names one namespace whatever {fmt} version backs it.
#include <fmt/format.h>

namespace qfmt = fmt;
