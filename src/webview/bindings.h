#pragma once
// The one table of functions a page may call by name. Every carrier (the web-view window, the
// bridge driver, the page server) calls through a table like this, so the argument checks and
// the refusal of a second registration are the same everywhere.
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "webview/event_payload.h"

namespace kestrova::webview {

inline constexpr std::string_view kArgumentsMismatch = "function arguments mismatch";

// A page's message nests arrays and objects no deeper than this. Copying or walking a value
// recurses, and a message nested 100,000 levels deep overflows the window thread's stack.
inline constexpr int kMaxMessageNesting = 64;
// The page's message parsed. One nested deeper keeps only its top level, without recursing,
// and `argsKey` names a text there, which every binding refuses as an arguments mismatch.
Json ParsePageMessage(const std::string& text, std::string_view argsKey);

// A bound function: how many arguments it takes and the handler that receives them as a JSON
// array whose length has already been checked. Its answer is a value or, for a large one made
// from pieces already encoded, its text, which the carriers send to the page as it is.
struct Binding {
  std::size_t params = 0;
  // The last parameter takes the rest: at least `params - 1` arguments are accepted.
  bool variadic = false;
  std::function<Result<EventPayload>(const Json& args)> call;
};

namespace detail {

template <typename T>
Result<T> decodeArg(const Json& v, std::size_t index) {
  using U = std::remove_cvref_t<T>;
  auto wrong = [&](std::string_view want) {
    return Fail(Error::Invalid(fmt::format("argument {} must be {}", index + 1, want)));
  };
  if constexpr (std::is_same_v<U, Json>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!v.is_boolean()) return wrong("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!v.is_string()) return wrong("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<U>) {
    // JavaScript has only doubles: 3.0 is an integer, 3.5 is not.
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<U>::max())) return wrong("a smaller integer");
      return static_cast<U>(n);
    }
    if (const auto whole = core::IntegerOf(v)) {
      const std::int64_t n = *whole;
      if constexpr (std::is_unsigned_v<U>) {
        if (n < 0) return wrong("a non-negative integer");
        if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<U>::max()))
          return wrong("a smaller integer");
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<U>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<U>::max()))
          return wrong("a smaller integer");
      }
      return static_cast<U>(n);
    }
    if (v.is_number_float()) {
      // The range before the cast: a double beyond 64 bits has no integer to become.
      const double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) return wrong("an integer");
      if (d < -0x1p63 || d >= 0x1p63) return wrong("a smaller integer");
      return decodeArg<U>(Json(static_cast<std::int64_t>(d)), index);
    }
    return wrong("an integer");
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!v.is_number()) return wrong("a number");
    return v.get<U>();
  } else {
    try {
      return v.get<U>();
    } catch (const std::exception& e) {
      return Fail(Error::Invalid(fmt::format("argument {}: {}", index + 1, e.what())));
    }
  }
}

template <typename R>
Result<EventPayload> toResult(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, EventPayload> || std::is_same_v<U, Result<EventPayload>>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<U, Result<Json>>) {
    if (!r) return Fail(r.error());
    return EventPayload(std::move(*r));
  } else if constexpr (std::is_same_v<U, Status>) {
    if (!r) return Fail(r.error());
    return Json(nullptr);
  } else {
    try {
      return Json(std::forward<R>(r));
    } catch (const std::exception& e) {
      return Fail(Error(fmt::format("result cannot be encoded: {}", e.what())));
    }
  }
}

template <typename T>
struct signature : signature<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <typename C, typename R, typename... A>
struct signature<R (C::*)(A...)> : signature<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct signature<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};

template <typename F, typename Tuple, std::size_t... I>
Result<EventPayload> invokeDecoded(F& f, const Json& args, std::index_sequence<I...>) {
  std::tuple<Result<std::tuple_element_t<I, Tuple>>...> decoded{
      decodeArg<std::tuple_element_t<I, Tuple>>(args[I], I)...};
  Error first;
  bool bad = false;
  (
      [&] {
        if (!bad && !std::get<I>(decoded)) {
          bad = true;
          first = std::get<I>(decoded).error();
        }
      }(),
      ...);
  if (bad) return Fail(first);
  using R = typename signature<F>::result;
  if constexpr (std::is_void_v<R>) {
    f(std::move(*std::get<I>(decoded))...);
    return Json(nullptr);
  } else {
    return toResult(f(std::move(*std::get<I>(decoded))...));
  }
}

}  // namespace detail

// A binding from a typed function: each parameter is decoded from its JSON argument (bool,
// string, integers with range checks, doubles, Json, or any type nlohmann can read); the result
// may be Json, Result<Json>, Status, void, anything convertible to Json, or an EventPayload
// (Result<EventPayload>) whose text goes to the page unchanged.
template <typename F>
Binding MakeBinding(F f) {
  using Sig = detail::signature<std::decay_t<F>>;
  using Args = typename Sig::args;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  Binding b;
  b.params = n;
  b.call = [f = std::move(f)](const Json& args) mutable -> Result<EventPayload> {
    return detail::invokeDecoded<F, Args>(f, args, std::make_index_sequence<n>{});
  };
  return b;
}

class Bindings {
 public:
  Bindings() = default;
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // A second registration of one name is a programming error and is refused.
  Status Add(std::string name, Binding binding);
  template <typename F>
  Status Bind(std::string name, F f) {
    return Add(std::move(name), MakeBinding(std::move(f)));
  }

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Calls `name` with `args` (a JSON array; null counts as no arguments). A name that is not
  // bound fails with ErrorKind::NotFound; a wrong count with "function arguments mismatch".
  Result<Json> Call(std::string_view name, const Json& args) const;
  // The same, the answer as the function gave it: the carriers send its Text().
  Result<EventPayload> Answer(std::string_view name, const Json& args) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Binding, std::less<>> map_;
};

}  // namespace kestrova::webview
