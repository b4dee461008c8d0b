// Error values of the manager: fallible functions return Error or Result<T> instead of throwing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace errs {

// An error message with an optional cause, like a wrapped error: Message() is the whole chain.
class Error {
  public:
    Error() = default;  // no error
    explicit Error(std::string msg) : msg_(std::move(msg)), set_(true) {}
    // Wraps `cause`: the text becomes "<msg>: <cause text>" unless msg already holds it.
    static Error Wrap(std::string msg, const Error& cause) {
        Error e(std::move(msg) + ": " + cause.Message());
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }

    // True when this value carries an error.
    bool Failed() const { return set_; }
    // The full text of the error (empty when there is none).
    const std::string& Message() const { return msg_; }
    // The error this one wraps, or null.
    const Error* Cause() const { return cause_.get(); }

  private:
    std::string msg_;
    bool set_ = false;
    std::shared_ptr<Error> cause_;
};

// A value or an error.
template <typename T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error err) : v_(std::move(err)) {}

    // True when this holds a value, false when it holds an error.
    bool Ok() const { return v_.index() == 0; }
    // The value; only valid when Ok().
    T& Value() { return std::get<0>(v_); }
    const T& Value() const { return std::get<0>(v_); }
    T& operator*() { return Value(); }
    const T& operator*() const { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }
    // The error; an empty Error when Ok().
    Error Err() const { return Ok() ? Error() : std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace errs
