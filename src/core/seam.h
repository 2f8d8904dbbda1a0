#pragma once
// A hook the program cannot run without. A Seam has no empty state: it is made from a callable
// and nothing else, so a struct of Seams made with designated initialisers does not compile while
// one of them is left out (a forgotten hook once left the viewer open at exit).
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace kestrova::core {

template <class Signature>
class Seam;

template <class R, class... Args>
class Seam<R(Args...)> {
 public:
  template <class F>
    requires(!std::same_as<std::decay_t<F>, Seam> && !std::same_as<std::decay_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  Seam(F&& f) : f_(std::forward<F>(f)) {  // NOLINT(google-explicit-constructor): assigned from lambdas
    // An empty std::function is the one way left to pass nothing; that is a fault of the caller.
    if (!f_) std::terminate();
  }
  Seam(std::nullptr_t) = delete;

  R operator()(Args... args) const { return f_(std::forward<Args>(args)...); }

 private:
  std::function<R(Args...)> f_;
};

}  // namespace kestrova::core

namespace kestrova {
using core::Seam;
}  // namespace kestrova
