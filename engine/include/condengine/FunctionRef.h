// FunctionRef: a non-owning reference to a callable, the type of the engine's
// callbacks (word tests, the matches of a condition set). It is two pointers
// wide and never allocates; it must not outlive the callable it refers to.
//
//   bool Holds(condengine::FunctionRef<bool(std::string_view)> test);
//   Holds([&](std::string_view word) { return text.contains(word); });
//
// Thread safety: a FunctionRef is as safe to call concurrently as the
// callable it refers to.

#ifndef CONDENGINE_FUNCTIONREF_H_
#define CONDENGINE_FUNCTIONREF_H_

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace condengine {

template <class Signature>
class FunctionRef;

template <class Result, class... Args>
class FunctionRef<Result(Args...)> {
 public:
  FunctionRef(Result (*function)(Args...)) noexcept  // NOLINT
      : function_(function), call_(&CallFunction) {}

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           !std::is_function_v<std::remove_reference_t<F>> &&
           std::is_invocable_r_v<Result, F&, Args...>) FunctionRef(F&& callable)
  noexcept  // NOLINT
      : object_(const_cast<void*>(
            static_cast<const void*>(std::addressof(callable)))),
        call_(&CallObject<std::remove_reference_t<F>>) {}

  Result operator()(Args... args) const {
    return call_(*this, std::forward<Args>(args)...);
  }

 private:
  static Result CallFunction(const FunctionRef& self, Args... args) {
    return self.function_(std::forward<Args>(args)...);
  }
  template <class F>
  static Result CallObject(const FunctionRef& self, Args... args) {
    return std::invoke(*static_cast<F*>(self.object_),
                       std::forward<Args>(args)...);
  }

  union {
    void* object_;
    Result (*function_)(Args...);
  };
  Result (*call_)(const FunctionRef&, Args...);
};

}  // namespace condengine

#endif  // CONDENGINE_FUNCTIONREF_H_
