// Errors of an evaluation, carrying the embedded language's error kind and message
// ("NameError", "name 'x' is not defined"). Thrown as C++ exceptions; immutable once built.
// EvalTimeout and the refusals are not errors of the expression: safe_eval turns them into text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace wendral::expr {

class EvalError : public std::runtime_error {
 public:
  EvalError(std::string kind, std::string message)
      : std::runtime_error(kind + ": " + message),
        kind_(std::move(kind)),
        message_(std::move(message)) {}
  const std::string& kind() const { return kind_; }
  // The message alone, as the language's str() of the error shows it.
  const std::string& message() const { return message_; }

 private:
  std::string kind_;
  std::string message_;
};

// The evaluation ran past its deadline.
class EvalTimeout : public std::exception {
 public:
  const char* what() const noexcept override { return "expression timed out"; }
};

[[noreturn]] inline void raise(std::string kind, std::string message) {
  throw EvalError(std::move(kind), std::move(message));
}
[[noreturn]] inline void type_error(std::string message) {
  raise("TypeError", std::move(message));
}
[[noreturn]] inline void value_error(std::string message) {
  raise("ValueError", std::move(message));
}
[[noreturn]] inline void index_error(std::string message) {
  raise("IndexError", std::move(message));
}
[[noreturn]] inline void memory_error(std::string message) {
  raise("MemoryError", std::move(message));
}
[[noreturn]] inline void overflow_error(std::string message) {
  raise("OverflowError", std::move(message));
}

}  // namespace wendral::expr
