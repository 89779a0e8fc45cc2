// Go-compatible text formatting.
//
// The system's messages are written with Go's fmt verbs ("open %s: %w",
// "%q", "%d"), and their texts are contracts. base::Format takes such a format
// and prints it the way Go's fmt.Sprintf would for the argument kinds we use:
// integers, floats, booleans, text, errors, durations, byte strings, runes and
// any type with a `std::string String() const` member.
//
// Supported: flags "-+# 0", a width, a precision, and the verbs
// v s d q w x X f F e E g G t c o b %. %w prints an error's message; with
// base::Errorf the %w arguments also become the new error's causes.
//
// All functions here are pure and safe to call from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Go's strconv.Quote: double-quoted, with Go escapes for non-printable runes
// and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);
// Go's strconv.QuoteRune: the single-quoted form of one character.
std::string QuoteRune(char32_t r);
// Go's strconv.QuoteToASCII.
std::string QuoteToASCII(std::string_view s);

// Go's time.Duration.String: "1h0m0s", "1m2.345s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration ("1h30m", "-1.5s", "300ms", "2us").
Result<Duration> ParseDuration(std::string_view s);

// Go's %v of a float64 (strconv.FormatFloat(f, 'g', -1, 64)): "1", "0.5", "1e+06".
std::string FormatFloatG(double v);
// strconv.FormatFloat(f, 'f', prec, 64); prec < 0 means the shortest exact form.
std::string FormatFloatF(double v, int prec);

// One argument of Format. Constructed implicitly from the supported kinds;
// it refers to the caller's data, so it lives only for the call.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, String, Error, Duration, Bytes, Rune };

  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
      FmtArg(T v)
      : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char32_t>)
      FmtArg(T v)
      : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class T>
  requires(std::is_enum_v<T>) FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  FmtArg(char c) : kind_(Kind::Rune), i_(static_cast<unsigned char>(c)) {}                    // NOLINT
  FmtArg(char32_t c) : kind_(Kind::Rune), i_(static_cast<int64_t>(c)) {}                      // NOLINT
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}                                             // NOLINT
  FmtArg(float v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}                         // NOLINT
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}                                                // NOLINT
  FmtArg(const char* s) : kind_(Kind::String), s_(s ? s : "<nil>") {}                         // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::String), s_(s) {}                                  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::String), s_(s) {}                                // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Error), s_(e.message()), err_(&e) {}                   // NOLINT
  FmtArg(const Status& st)                                                                    // NOLINT
      : kind_(Kind::Error),
        s_(st.ok() ? std::string_view("<nil>") : std::string_view(st.error().message())),
        err_(st.ok() ? nullptr : &st.error()) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::Duration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  FmtArg(std::span<const uint8_t> b)  // NOLINT
      : kind_(Kind::Bytes), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FmtArg(const std::vector<uint8_t>& b)  // NOLINT
      : kind_(Kind::Bytes), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  // Any type with a String() member prints that text.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& v) : kind_(Kind::String), owned_(v.String()) {  // NOLINT
    s_ = owned_;
  }
  FmtArg(const FmtArg& o)
      : kind_(o.kind_), i_(o.i_), u_(o.u_), f_(o.f_), b_(o.b_), s_(o.s_), owned_(o.owned_), err_(o.err_) {
    if (!owned_.empty()) s_ = owned_;
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  std::string owned_;
  const Error* err_ = nullptr;
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

// Go's fmt.Sprintf for the verbs above.
template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Go's fmt.Errorf: the formatted message; every %w argument becomes a cause,
// so base::Is / base::As find what it wraps.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(0)};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Number of Unicode code points in valid UTF-8 (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Decodes one UTF-8 rune at s[i]; returns the rune (0xFFFD on error) and sets
// `size` to the bytes consumed (1 on error), like Go's utf8.DecodeRuneInString.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string* out, char32_t r);
bool ValidUTF8(std::string_view s);
// Go's unicode.IsPrint, for the categories that matter in quoted text.
bool IsPrintRune(char32_t r);

}  // namespace base
