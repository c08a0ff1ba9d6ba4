#pragma once
// The one error type of the program: a message ready to be shown to the user
// after a German prefix naming the failed step.
#include <expected>
#include <string>

namespace tw {

struct Error {
  std::string message;
  // The HTTP status of the reply that failed; 0 when no reply arrived
  // (transport error, time-out) or the failure was not an HTTP one.
  int httpStatus = 0;
  // The service itself, asked with the token at its own origin, said no: a
  // reply with "ok" false, or a 401/403 whose body is the service's JSON.
  // This tells a refused token from an outage, a proxy's page or a moved
  // service.
  bool refused = false;
};

template <class T>
using Result = std::expected<T, Error>;

// The success value of operations that return nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace tw
