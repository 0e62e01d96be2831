#pragma once

#include <expected>
#include <memory>
#include <string>

namespace kesta {

// A failure as the user sees it. Whoever shows an error shows only `text`;
// `cause` travels along for diagnosis.
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text), nullptr});
}

inline std::unexpected<Error> fail(std::string text, Error cause) {
  return std::unexpected(Error{std::move(text), std::make_shared<const Error>(std::move(cause))});
}

}  // namespace kesta
