// Result<T>: a value or an Error. Errors carry a message and an optional chain
// of causes, outermost first; their display text is the message alone.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qxr {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The display text of this error alone, without its causes.
  const std::string& message() const { return message_; }
  // The error that caused this one, or null.
  const Error* cause() const { return cause_.get(); }
  // This error's message followed by each cause's, outermost first.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
    return out;
  }
  // A new error with `outer` as message and this one as its cause.
  Error wrap(std::string outer) const& { return Error(std::move(outer), *this); }

  // A classification that callers can test without reading the text:
  // `domain` names the module that sets it (a string literal), `code` is a
  // value of that module's own.
  Error& tag(const char* domain, int code) & {
    tag_domain_ = domain;
    tag_code_ = code;
    return *this;
  }
  Error&& tag(const char* domain, int code) && { return std::move(tag(domain, code)); }
  // The code of the first error in the chain, this one first, tagged by
  // `domain`; so a wrapped error keeps its classification.
  std::optional<int> tag_code(std::string_view domain) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->tag_domain_ != nullptr && domain == e->tag_domain_) return e->tag_code_;
    }
    return std::nullopt;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const char* tag_domain_ = nullptr;
  int tag_code_ = 0;
};

// Marker that lets `return Err("...")` convert into any Result<T>.
inline Error Err(std::string message) {
  return Error(std::move(message));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace qxr

// Returns the error of a failed Result from the enclosing function.
#define QXR_TRY_STATUS(expr)                                         \
  do {                                                               \
    auto qxr_try_result_ = (expr);                                   \
    if (!qxr_try_result_) return std::move(qxr_try_result_).error(); \
  } while (0)

#define QXR_CAT_INNER(a, b) a##b
#define QXR_CAT(a, b) QXR_CAT_INNER(a, b)

// `QXR_TRY(auto x, f());` declares x from a successful Result or returns its
// error from the enclosing function.
#define QXR_TRY(decl, expr) QXR_TRY_IMPL(decl, expr, QXR_CAT(qxr_try_, __LINE__))
#define QXR_TRY_IMPL(decl, expr, tmp)      \
  auto tmp = (expr);                       \
  if (!tmp) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
