/*
 * Supplies the default module behaviour: each lifecycle step succeeds without doing anything,
 * Connect refuses every output, and every input answers the all-null port. The module owns a heap
 * copy of its name.
 */
#include "comp/core/module_base.h"

#include <cstring>

namespace AVE {

CModuleBase::CModuleBase(const char* name) {
  const char* text = name != nullptr ? name : "<module>";
  const size_t n = std::strlen(text);
  // n + 1 copies the terminating NUL as well; the destructor frees the copy with delete[].
  name_ = new char[n + 1];
  std::memcpy(name_, text, n + 1);
}

CModuleBase::~CModuleBase() { delete[] name_; }

int CModuleBase::Create() { return 0; }
int CModuleBase::AttachContext(CEngineContext*) { return 0; }
ModulePort CModuleBase::GetInputPort(int) { return ModulePort{}; }
int CModuleBase::Connect(int, const ModulePort*) { return -1; }
int CModuleBase::Initialize() { return 0; }
int CModuleBase::Start() { return 0; }
int CModuleBase::Stop() { return 0; }
int CModuleBase::Uninit() { return 0; }
const char* CModuleBase::GetName() { return name_; }
void CModuleBase::OnEvent(int, int64_t, int64_t) {}

}  // namespace AVE
