// The three ways building a piece can fail, with the texts the upload reports.
#pragma once

#include <string_view>
#include <utility>
#include <variant>

namespace ferrolt::crypto {

enum class PieceError {
  NoRandomness,  // the random source failed while drawing a key or the nonce
  Damaged,       // the authenticated encryption refused
  FormatError,   // writing the JSON text or compressing it failed
};

constexpr std::string_view piece_error_text(PieceError error) {
  switch (error) {
    case PieceError::NoRandomness:
      return "no randomness available";
    case PieceError::Damaged:
      return "the piece is damaged or was not sealed for this PC";
    case PieceError::FormatError:
      break;
  }
  return "the piece has an unknown format";
}

// Either a value or a PieceError.
template <class T>
class [[nodiscard]] PieceResult {
 public:
  PieceResult(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  PieceResult(PieceError error) : content_(std::in_place_index<1>, error) {}

  bool ok() const { return content_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(content_); }
  const T& value() const& { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  PieceError error() const { return std::get<1>(content_); }
  std::string_view error_text() const { return piece_error_text(error()); }

 private:
  std::variant<T, PieceError> content_;
};

}  // namespace ferrolt::crypto
