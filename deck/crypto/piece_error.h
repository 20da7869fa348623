// The three ways building a piece can fail, with the texts the upload reports.
#pragma once

#include <string_view>

#include "common/result.h"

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
using PieceResult = Result<T, PieceError>;

}  // namespace ferrolt::crypto

namespace ferrolt {

template <class R>
class FailureAccessors<R, crypto::PieceError> {
 public:
  std::string_view error_text() const {
    return crypto::piece_error_text(static_cast<const R&>(*this).failure());
  }
};

}  // namespace ferrolt
