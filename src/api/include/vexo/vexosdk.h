// Everything an application needs: include this one header and link
// libvexosdk (CMake: find_package(vexo CONFIG) and vexo::vexosdk; pkg-config:
// vexo).
#ifndef VEXO_VEXOSDK_H_
#define VEXO_VEXOSDK_H_

#include "vexo/vexo_av.h"

#endif  // VEXO_VEXOSDK_H_
