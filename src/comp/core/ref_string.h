// Texts handed between engine threads without copying.
// - CAVEString: a text that may be absent (null), owned by its holder.
// - CAVERefString: a CAVEString with a reference count (CRefObj); it copies
//   the text once when made, every holder shares that copy, and the Release
//   that drops the last reference frees it with the object.
// Threads: the text is fixed once made, so any thread may read it while it
// holds a reference; AddRef and Release are atomic (ref_obj.h).
#ifndef VEXO_COMP_CORE_REF_STRING_H_
#define VEXO_COMP_CORE_REF_STRING_H_

#include "comp/core/ref_obj.h"

namespace AVE {

class CAVEString {
 public:
  CAVEString(const CAVEString&) = delete;
  CAVEString& operator=(const CAVEString&) = delete;

  // The text; null when absent.
  const char* c_str() const { return text_; }
  bool empty() const { return text_ == nullptr || text_[0] == '\0'; }

 protected:
  // Copies `text` (null: absent). A copy that cannot be made leaves the
  // text absent.
  explicit CAVEString(const char* text);
  ~CAVEString();

 private:
  char* text_ = nullptr;
};

class CAVERefString : public CAVEString, public CRefObj {
 public:
  // The count starts at 0, as for every CRefObj; the first holder adds the
  // first reference.
  explicit CAVERefString(const char* text) : CAVEString(text) {}

 protected:
  ~CAVERefString() override = default;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_REF_STRING_H_
