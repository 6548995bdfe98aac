// Error values that carry only a text. Absent means success; callers inspect an error only by
// its text (a prefix, or a tag it contains). Nothing in the system throws across a module edge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace errs {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error New(std::string text) { return Error(std::move(text)); }

  // True when this is a failure.
  explicit operator bool() const { return text_.has_value(); }
  // The failure's text; empty for success.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// A path as UTF-8 text on every system, whatever its narrow code page: how error and log texts
// and the service configuration show paths.
std::string PathText(const std::filesystem::path& path);

// A value together with the error of the operation that produced it.
template <class T>
using Result = std::pair<T, Error>;

// "message - token - <local RFC 3339 time stamp>"
Error NewClnErr(std::string_view token, std::string_view message);
// Absent stays absent; otherwise NewClnErr(token, err's text).
Error ErrIfErr(std::string_view token, const Error& err);
// Absent stays absent; otherwise "inner\n>message - token".
Error TraceIfErr(const Error& err, std::string_view token, std::string_view message);
// Whether the token occurs anywhere in the error's text.
bool HasToken(const Error& err, std::string_view token);

// Local time now in RFC 3339 form to whole seconds: 2024-03-05T14:07:09+01:00, or ...Z at UTC.
std::string Rfc3339Now();

}  // namespace errs

#include <ostream>

namespace errs {
// Prints the error's text (nothing for success), so errors can be log items.
inline std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.Text(); }
}  // namespace errs
