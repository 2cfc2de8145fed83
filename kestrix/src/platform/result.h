// The one return type of every function that can fail, at every layer: the value it gives
// or the error that took its place, with a void form for a success that has no value.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrix {

// g++ 12 takes the move of a Value (itself a variant) into a result for a read of
// uninitialised memory, in the mingw build, the sanitized one and at -O3; this is the one
// place that turns that false warning off, for the results alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/// Either a value of T or the error E it failed with; ok() says which is held.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : ok_(true) { ::new (static_cast<void*>(&value_)) T(std::move(value)); }

  Result(E error) : ok_(false) { ::new (static_cast<void*>(&error_)) E(std::move(error)); }

  Result(const Result& other) : ok_(other.ok_) {
    if (ok_) {
      ::new (static_cast<void*>(&value_)) T(other.value_);
    } else {
      ::new (static_cast<void*>(&error_)) E(other.error_);
    }
  }
  Result(Result&& other) noexcept(kNothrowMove) : ok_(other.ok_) { take(std::move(other)); }
  Result& operator=(Result other) noexcept {
    // Nothing can fail between the old content's end and the new one's start.
    static_assert(kNothrowMove, "Result assignment needs moves that cannot throw");
    destroy();
    ok_ = other.ok_;
    take(std::move(other));
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  E& error() { return error_; }
  const E& error() const { return error_; }

 private:
  static constexpr bool kNothrowMove =
      std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>;

  // Builds this one's content, of the kind ok_ already names, from other's.
  void take(Result&& other) noexcept(kNothrowMove) {
    if (ok_) {
      ::new (static_cast<void*>(&value_)) T(std::move(other.value_));
    } else {
      ::new (static_cast<void*>(&error_)) E(std::move(other.error_));
    }
  }

  void destroy() {
    if (ok_) {
      std::destroy_at(&value_);
    } else {
      std::destroy_at(&error_);
    }
  }

  // A union with a flag rather than std::variant, whose moves of a Value (itself a variant)
  // g++ 12 has misread as reads of uninitialised memory when a result is returned.
  union {
    T value_;
    E error_;
  };
  bool ok_;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// Success without a value, or the error E it failed with; a default-built one is success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  E& error() { return *error_; }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace kestrix
