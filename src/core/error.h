#pragma once
// The one error type of the program: a message ready to be shown to the user
// after a German prefix naming the failed step.
#include <expected>
#include <string>

namespace tw {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The success value of operations that return nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace tw
