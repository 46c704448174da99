// A library that exports what libvexosdk.so must not: built with default
// visibility, it shows that check_exports.sh rejects each kind of leak while
// it still passes the public function beside them.
#include <string>
#include <vector>

#include "vexo/vexo_av.h"

namespace VEXO {
namespace AV {

const char* GetSDKVersion() { return "0.0.0"; }

// A public namespace, but a name no public header declares.
int LeakedHelper(int x) { return x + 1; }

// An internal class with virtual functions: its vtable and type info leak.
class LeakedImpl {
 public:
  virtual ~LeakedImpl() = default;
  virtual int Value() const { return 5; }
};
LeakedImpl* MakeLeakedImpl() { return new LeakedImpl(); }

}  // namespace AV

// A namespace of the library's own.
namespace BASE {
int LeakedBaseFunction() { return 2; }
}  // namespace BASE

}  // namespace VEXO

// A template instantiated in the library and exported with it.
std::vector<std::string> LeakedStrings(int n) { return std::vector<std::string>(n, "x"); }

extern "C" {
// Unmangled, but neither a vexo_ name nor declared in a header.
int leaked_c_function(void) { return 3; }
// A vexo_ name that no public header declares.
int vexo_leaked_probe(void) { return 4; }
}
