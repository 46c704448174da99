/*
 * Maps an owner's name prefix to a connection kind, ignoring case.
 */
#include "comp/core/client_conn.h"

#include <strings.h>

namespace AVE {

int ClientConnKindFromName(const char* name) {
  if (name == nullptr) return -1;
  if (strncasecmp(name, "sink", 4) == 0) return 0;
  if (strncasecmp(name, "src", 3) == 0) return 1;
  return -1;
}

}  // namespace AVE
