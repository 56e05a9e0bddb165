// Exit statuses and the failure values that carry them up to the driver.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace faceattr {

// The process's exit statuses. When several failures happen in one run,
// the first one in run order decides.
enum class ExitStatus {
  kSuccess = 0,   // the detection reply arrived, is JSON and reports SUCCESS
  kUsage = 1,     // wrong number of arguments
  kSettings = 2,  // a setting is missing or invalid
  kEncoding = 3,  // the image could not be turned into Base64
  kTransfer = 4,  // a transfer failed, or the token reply held no token
  kReply = 5,     // the detection reply is not JSON or does not report SUCCESS
  kOutput = 6,    // standard output could not be written
  // A failure that will come again as it is, so not worth a retry: a
  // certificate or TLS problem, a reply over its size cap, a proxy that
  // refused, keys that the service refused.
  kWillFailAgain = 7,
  kBusy = 8,  // the service answered that it is busy or over its rate (HTTP 429, 503): try later
  // A batch in which some images failed: each one's line says why.
  kSomeFailed = 9,
};

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

// Whether a run that ended with a status may succeed when tried again as
// it is.
enum class Retry {
  kNotAFailure,  // it succeeded
  kNo,           // not until something is mended
  kYes,          // it may
  kLater,        // after a pause: the service is busy
  kPerLine,      // as each of a batch's lines says
};

// One exit status: its number, a short name, what it means (the help's
// words, its further lines after each '\n') and whether a retry may work.
// The help prints the table; a test holds the man page's and the README's
// lists to it.
struct StatusRow {
  ExitStatus status;
  std::string_view name;
  std::string_view meaning;
  Retry retry;
};

// Every exit status short of a signal's, in order.
std::span<const StatusRow> status_rows();

// One failure: the status it calls for and the one line that tells the
// user what went wrong, given without the program's name (which the line
// is shown with) or a line end. Where libcurl's own line is shown as it
// has always been ("curl_easy_perform() failed: ..."), it comes first.
struct Failure {
  ExitStatus status;
  std::string message;
  std::string library_line = {};
  // A line of ours after it, where the cause is a setting: which one to
  // check. Shown once a run, however many failures give it.
  std::string hint = {};
  // For a busy service: the seconds it asked to be given before a retry
  // (its Retry-After), where it said; 0 where it did not.
  long retry_after = 0;
};

inline Failure fail(ExitStatus status, std::string text) { return Failure{status, std::move(text)}; }

// A value or the failure that prevented it.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}            // NOLINT: implicit by design
  Expected(Failure failure) : state_(std::move(failure)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& error() const { return std::get<Failure>(state_); }
  Failure& error() { return std::get<Failure>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// For operations that yield nothing but may fail.
struct Done {};

}  // namespace faceattr
