// The AV kit's exported functions.
#ifndef VEXO_VEXO_AV_H_
#define VEXO_VEXO_AV_H_

#include "vexo/vexo_export.h"

namespace VEXO {
namespace AV {

// The SDK version text, e.g. "0.1.0". Static and never null; safe on any
// thread, before initialisation too.
VEXO_API const char* GetSDKVersion();

}  // namespace AV
}  // namespace VEXO

#endif  // VEXO_VEXO_AV_H_
