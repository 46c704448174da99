// AVE::Callback: the engine's callback pair, a context pointer followed by a
// function that is called with the context first. Every task, timer action,
// tick sink and port call of the engine is one. An unset pair (null
// function) is skipped: calling it does nothing and returns a zero value.
#ifndef VEXO_COMP_CORE_ENGINE_CALLBACK_H_
#define VEXO_COMP_CORE_ENGINE_CALLBACK_H_

namespace AVE {

template <typename R, typename... Args>
struct CallbackOf {
  using Function = R (*)(void* context, Args... args);

  void* context = nullptr;
  Function function = nullptr;

  bool IsSet() const { return function != nullptr; }
  R Call(Args... args) const {
    if (function == nullptr) return R();
    return function(context, args...);
  }
};

// The plain pair: function(context) -> int.
using Callback = CallbackOf<int>;

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_CALLBACK_H_
