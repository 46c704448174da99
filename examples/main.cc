// Sample program: an application built against the SDK's public API only,
// the way users build theirs (vexo::vexosdk from find_package(vexo CONFIG),
// or pkg-config vexo). It prints the SDK's version text.
#include <vexo/vexosdk.h>

#include <cstdio>

int main() {
  const char* version = VEXO::AV::GetSDKVersion();
  if (version == nullptr || *version == '\0') {
    std::fprintf(stderr, "the SDK gave no version text\n");
    return 1;
  }
  std::printf("Vexo SDK %s\n", version);
  return 0;
}
