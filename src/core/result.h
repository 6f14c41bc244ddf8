// Result<T, E> and Error: every fallible operation returns one; no exception crosses a
// module boundary. Error keeps a context chain, outermost first.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer context ("open library db" around SQLite's text).
  Error context(std::string outer) const& {
    Error e;
    e.chain_.reserve(chain_.size() + 1);
    e.chain_.push_back(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message alone.
  const std::string& outer() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Every level joined by ": ".
  std::string chain() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  const std::vector<std::string>& levels() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class E>
struct Unexpected {
  E error;
};
// Clang 14 has no aggregate deduction: spelled out for `Unexpected{err}` in VM_TRY.
template <class E>
Unexpected(E) -> Unexpected<E>;
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Unexpected<Error> fail(std::string message) { return {Error(std::move(message))}; }
inline Unexpected<Error> fail(const char* message) { return {Error(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds a context level to an Error result; a value passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return Unexpected<E>{std::move(*this).error().context(std::move(outer))};
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : e_(std::move(u.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return e_; }
  E&& error() && { assert(failed_); return std::move(e_); }
  void value() const { assert(ok()); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return Unexpected<E>{std::move(e_).context(std::move(outer))};
  }

 private:
  E e_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vm

// Propagates an error of `expr`; otherwise binds its value to `var`.
#define VM_CONCAT_INNER(a, b) a##b
#define VM_CONCAT(a, b) VM_CONCAT_INNER(a, b)
#define VM_TRY(var, expr) VM_TRY_IMPL(VM_CONCAT(vm_try_, __LINE__), var, expr)
#define VM_TRY_IMPL(tmp, var, expr)                                \
  auto tmp = (expr);                                               \
  if (!tmp.ok()) return ::vm::Unexpected{std::move(tmp).error()};  \
  var = std::move(tmp).value()
// Propagates an error of a Status-returning `expr`.
#define VM_CHECK(expr)                                                          \
  do {                                                                          \
    auto vm_check_ = (expr);                                                    \
    if (!vm_check_.ok()) return ::vm::Unexpected{std::move(vm_check_).error()}; \
  } while (0)
