/*
 * The text is copied with strdup when made and freed with free.
 */
#include "comp/core/ref_string.h"

#include <cstring>

namespace AVE {

CAVEString::CAVEString(const char* text) {
  if (text != nullptr) text_ = strdup(text);
}

CAVEString::~CAVEString() { SafeFree(text_); }

}  // namespace AVE
