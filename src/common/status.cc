/*
 * Keeps the table of exit statuses as compile-time data and hands out a read-only view of it. A
 * check run by the compiler holds each row at the index equal to its status number, so a reader
 * may index the view with exit_code(status) instead of searching.
 */
#include "common/status.h"

#include <array>

namespace faceattr {
namespace {

// The array's length is deduced from the rows. The order check walks these rows and not the enum,
// so a new last status needs its row added here by hand.
constexpr std::array kStatusRows = {
    StatusRow{ExitStatus::kSuccess, "success",
              "the reply came with a 2xx status, reports SUCCESS and no error_code but 0", Retry::kNotAFailure},
    StatusRow{ExitStatus::kUsage, "usage", "usage error", Retry::kNo},
    StatusRow{ExitStatus::kSettings, "settings",
              "a setting is missing or invalid, or a batch's list or earlier lines\ncannot be read", Retry::kNo},
    StatusRow{ExitStatus::kEncoding, "encoding", "the image is not a readable file, or could not be encoded",
              Retry::kNo},
    StatusRow{ExitStatus::kTransfer, "transfer",
              "a transfer failed (refused, cut or reset, a handshake cut short, a stall,\n"
              "slower than 1024 bytes a second for the timeout), no access token came\n"
              "back, or open files ran out: worth a retry",
              Retry::kYes},
    StatusRow{ExitStatus::kReply, "reply",
              "the reply is not a JSON object, came with another status, does not\n"
              "report SUCCESS, or the service refused the request (its error_code and\n"
              "error_msg are shown)",
              Retry::kNo},
    StatusRow{ExitStatus::kOutput, "output", "standard output could not be written", Retry::kNo},
    StatusRow{ExitStatus::kWillFailAgain, "fails again",
              "a failure that comes again as it is: a certificate or TLS problem, a\n"
              "reply over its size cap, a proxy that refused, keys the service refused,\n"
              "a token request redirected",
              Retry::kNo},
    StatusRow{ExitStatus::kBusy, "busy", "the service is busy or over its request rate (HTTP 429, 503): retry later",
              Retry::kLater},
    StatusRow{ExitStatus::kSomeFailed, "some failed", "a batch in which some images failed: each one's line says why",
              Retry::kPerLine},
};

// Each row at its own number, so that a status is its row's index.
constexpr bool rows_in_order() {
  for (std::size_t at = 0; at < kStatusRows.size(); ++at) {
    // With the usage and settings rows swapped, index 1 would hold number 2, and the false
    // returned here stops the build at the static_assert.
    if (exit_code(kStatusRows[at].status) != static_cast<int>(at)) return false;
  }
  return true;
}
static_assert(rows_in_order());

}  // namespace

// The view points into an array of static lifetime, so callers may keep it.
std::span<const StatusRow> status_rows() { return kStatusRows; }

}  // namespace faceattr
