// Expected<T, E>: a value or an error, the result type of every fallible operation in the
// project. Errors are values: they are returned, never thrown across layers.
//
// A minimal form of C++23's std::expected (g++ 12 and clang 14 in C++20 mode have none).
// Accessing value() of an error, or error() of a value, is a broken invariant and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace narvo {

// Wraps an error so that Expected can tell it from a value, even when T and E are the same type.
template <class E>
struct Unexpected {
  E error;
};

// decay_t means unexpected("text") yields Unexpected<const char*>, which the error constructor
// converts into E.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

namespace detail {
// Every failed access check ends here: it writes the reason to standard error and aborts, without
// throwing.
[[noreturn]] inline void bad_expected_access(const char* what) {
  std::fprintf(stderr, "bad Expected access: %s\n", what);
  std::abort();
}
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Holds a value-initialized T, and exists only for default-constructible T.
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // The two exclusions keep copies of Expected and Unexpected<E> away from the value side.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, Expected>) &&
             (!std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Takes err by value and moves its error into index 1.
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check_value(); return std::get<0>(v_); }
  const T& value() const& { check_value(); return std::get<0>(v_); }
  // Lets a move-only value be taken out, as in std::move(p).value().
  T&& value() && { check_value(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_error(); return std::get<1>(v_); }
  const E& error() const& { check_error(); return std::get<1>(v_); }
  E&& error() && { check_error(); return std::get<1>(std::move(v_)); }

  // Only a const lvalue overload exists, so T must be copyable. The fallback is converted to T.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!has_value()) detail::bad_expected_access("value() of an error");
  }
  void check_error() const {
    if (has_value()) detail::bad_expected_access("error() of a value");
  }
  // Index 0 holds the value and index 1 the error. Access goes by index, never by type, so T and E
  // may be the same type.
  std::variant<T, E> v_;
};

// With no value to store, an empty optional means success.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> err) : e_(std::move(err.error)) {}

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (e_) detail::bad_expected_access("value() of an error");
  }
  E& error() & { check_error(); return *e_; }
  const E& error() const& { check_error(); return *e_; }
  E&& error() && { check_error(); return std::move(*e_); }

 private:
  void check_error() const {
    if (!e_) detail::bad_expected_access("error() of a value");
  }
  std::optional<E> e_;
};

}  // namespace narvo
