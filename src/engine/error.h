// The system's own error value, and the Result type that carries it.
//
// Inside the core, failures are values: an operation returns Result<T>, holding either its
// value or a SchedulerError. Only the Python face turns a SchedulerError into an exception
// (ValueError, RuntimeError or KeyError) at the method boundary.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vexmora {

enum class ErrorKind {
  InvalidInterval,  // text: the interval as passed
  InvalidCron,      // text: the expression as passed
  AlreadyRunning,   // text: unused
  SpawnFailed,      // text: "<strerror> (os error <n>)"
  JobNotFound,      // text: the job id as passed
};

struct SchedulerError {
  ErrorKind kind;
  std::string text;

  // The user-facing message, e.g. "no job registered with id 'nope'".
  std::string message() const;
};

// Either a T or a SchedulerError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}               // NOLINT: implicit by design
  Result(SchedulerError error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const SchedulerError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SchedulerError> v_;
};

// Thrown for unrecoverable failures inside one call; the Python face turns it into
// InternalFailure, a background loop writes it to standard error.
struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "<strerror(err)> (os error <err>)", the text carried by SpawnFailed and friends.
std::string os_error_text(int err);

}  // namespace vexmora
