// Error values. Operations return an Error beside their result; an empty
// Error means success. Fixed errors are made once (e.g. as function-local
// statics) and recognised by identity, never by comparing their texts.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace kx {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  explicit operator bool() const noexcept { return text_ != nullptr; }
  bool ok() const noexcept { return text_ == nullptr; }

  // The error's text; empty for success.
  const std::string& Text() const noexcept {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  // Identity: two errors are equal only when one was copied from the other.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// Formats a new error with fmt syntax.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A value together with the error of the operation that made it. Read
// `value` after looking at `err`; a caller to whom a failure means "nothing"
// says so with ValueOr.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  // The value on success, `fallback` on failure (the error is dropped).
  T ValueOr(T fallback) const& { return err ? std::move(fallback) : value; }
  T ValueOr(T fallback) && { return err ? std::move(fallback) : std::move(value); }
};

}  // namespace kx

template <>
struct fmt::formatter<kx::Error> : fmt::formatter<std::string> {
  auto format(const kx::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.Text() : std::string("<nil>"), ctx);
  }
};
