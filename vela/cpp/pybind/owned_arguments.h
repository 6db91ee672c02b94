// Calls from Python that run without the interpreter lock on arguments of their own. A call
// guard releases the lock before pybind11 hands the converted arguments over: a text view
// points into the caller's str, bytes or bytearray (another thread that resizes the bytearray
// frees it), and a bound record or unit value is read in place, or copied into a by-value
// parameter, while other threads may change it. The calls made here take each argument as a
// value of their own while the lock is held (a text view as a std::string, which its
// converter copies; anything else as a copy), then release it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "interpreter_gate.h"

namespace vela::pybind {
namespace detail {

template <class T>
struct owned {
  using type = T;
};
template <>
struct owned<std::string_view> {
  using type = std::string;
};
template <class T>
using owned_t = typename owned<std::remove_cvref_t<T>>::type;

// A lambda's call operator without its own object, which is no argument.
template <class M>
struct lambda_signature;
template <class R, class L, class... Args>
struct lambda_signature<R (L::*)(Args...) const> {
  using type = R(Args...);
};

// The signature of a lambda, a function pointer or a member function pointer (the object
// first), as R(Args...).
template <class F>
struct call_signature {
  using type = typename lambda_signature<decltype(&F::operator())>::type;
};
template <class R, class... Args>
struct call_signature<R (*)(Args...)> {
  using type = R(Args...);
};
template <class R, class C, class... Args>
struct call_signature<R (C::*)(Args...)> {
  using type = R(C&, Args...);
};
template <class R, class C, class... Args>
struct call_signature<R (C::*)(Args...) const> {
  using type = R(const C&, Args...);
};

template <class F, class R, class... Args>
auto owning_function(F f, std::type_identity<R(Args...)> /*signature*/) {
  return [f = std::move(f)](owned_t<Args>... arguments) -> R {
    const GilRelease released;
    return std::invoke(f, arguments...);
  };
}

template <class F, class R, class Object, class... Args>
auto owning_method(F f, std::type_identity<R(Object, Args...)> /*signature*/) {
  return [f = std::move(f)](Object object, owned_t<Args>... arguments) -> R {
    const GilRelease released;
    return std::invoke(f, object, arguments...);
  };
}

}  // namespace detail

// A module function that runs without the interpreter lock on copies of its arguments.
template <class F>
auto unlocked_function(F f) {
  return detail::owning_function(std::move(f), std::type_identity<typename detail::call_signature<F>::type>{});
}

// A method (or a lambda taking the object first) that runs without the interpreter lock on
// copies of its arguments. The object itself is passed as it is: clients, hubs and simulations
// are shared and guard their own state.
template <class F>
auto unlocked_method(F f) {
  return detail::owning_method(std::move(f), std::type_identity<typename detail::call_signature<F>::type>{});
}

}  // namespace vela::pybind
