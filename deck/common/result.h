// Failures travel as values: a Result holds either the value or a failure.
// Nothing throws across module lines. The failure's kind is a parameter:
// by default the message meant for the user (Failure); a module may carry a
// kind of its own (the piece errors, the relay store's errors), keeping the
// same shape.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ferrolt {

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) {
  return Failure{std::move(message)};
}

// What a failure kind adds to the Results that carry it: nothing, unless
// the kind's own header specializes this. A specialization reaches its
// Result, R, as static_cast<const R&>(*this).
template <class R, class E>
class FailureAccessors {};

namespace result_detail {

// A failure kind that carries a message (Failure, or a kind with a
// `message` member): error() is that message; for any other kind error()
// is the failure itself.
template <class E>
concept HasMessage = requires(const E& failure) {
  { failure.message } -> std::convertible_to<const std::string&>;
};

// A failure of kind F that a Result of kind E takes in its place.
template <class F, class E>
concept OtherKindFor = !std::same_as<std::remove_cvref_t<F>, E> && std::convertible_to<F, E>;

}  // namespace result_detail

template <class T, class E = Failure>
class [[nodiscard]] Result : public FailureAccessors<Result<T, E>, E> {
 public:
  Result(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : content_(std::in_place_index<1>, std::move(failure)) {}
  template <class F>
  requires result_detail::OtherKindFor<F, E> Result(F failure) : Result(E(std::move(failure))) {}
  // The same outcome with its failure turned into this kind.
  template <class F>
  requires result_detail::OtherKindFor<const F&, E> Result(const Result<T, F>& other)
      : content_(other.ok() ? Content(std::in_place_index<0>, other.value())
                            : Content(std::in_place_index<1>, E(other.failure()))) {}
  template <class F>
  requires result_detail::OtherKindFor<const F&, E> Result(Result<T, F>&& other)
      : content_(other.ok() ? Content(std::in_place_index<0>, std::move(other).value())
                            : Content(std::in_place_index<1>, E(other.failure()))) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(content_); }
  const T& value() const& { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& failure() const { return std::get<1>(content_); }
  decltype(auto) error() const {
    if constexpr (result_detail::HasMessage<E>) {
      return (failure().message);
    } else {
      return failure();
    }
  }

  // Success or this failure, without the value.
  Result<void, E> status() const;

 private:
  using Content = std::variant<T, E>;
  Content content_;
};

// Success or a failure, with no value.
template <class E>
class [[nodiscard]] Result<void, E> : public FailureAccessors<Result<void, E>, E> {
 public:
  Result() = default;
  Result(E failure) : failure_(std::move(failure)), failed_(true) {}
  template <class F>
  requires result_detail::OtherKindFor<F, E> Result(F failure) : Result(E(std::move(failure))) {}
  template <class F>
  requires result_detail::OtherKindFor<const F&, E> Result(const Result<void, F>& other) {
    if (!other.ok()) *this = Result(E(other.failure()));
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const E& failure() const { return failure_; }
  decltype(auto) error() const {
    if constexpr (result_detail::HasMessage<E>) {
      return (failure_.message);
    } else {
      return failure_;
    }
  }

 private:
  E failure_{};
  bool failed_ = false;
};

template <class T, class E>
Result<void, E> Result<T, E>::status() const {
  if (ok()) return {};
  return failure();
}

using Status = Result<void>;

}  // namespace ferrolt
