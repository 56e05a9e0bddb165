/*
 * Builds the texts for help and version. The settings and exit statuses are laid out from the
 * tables that setting_rows and status_rows return, so a new row there shows up in the help by
 * itself, while the usage and the prose around them are fixed text. Both tables go through
 * indented_lines, which keeps a description's further lines under its first.
 */
#include "driver/help.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <algorithm>
#include <string_view>

#include "common/settings.h"
#include "common/status.h"

namespace faceattr {
namespace {

// A text's lines, the first after `lead`, each further one under it.
std::string indented_lines(const std::string& lead, std::string_view text) {
  std::string lines;
  // With "ab\ncd" the ends are 2 and 5, and at becomes 3 and then 6, past the size, which ends the
  // loop. The <= lets an empty text still give one line with its lead; a text ending in a line end
  // gives a last line of spaces alone.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines += (at == 0 ? lead : std::string(lead.size(), ' ')) + std::string(text.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return lines;
}

// The settings' lines: each one's variable, its key and its help.
std::string settings_help() {
  // Keys start at column 26 and help at column 41, counted from 0. The FACEATTR_CONFIG line in
  // help_text is spaced by hand to the same column, so these widths and that line change together.
  constexpr std::size_t kVariable = 24;
  constexpr std::size_t kKey = 15;
  std::string text;
  for (const SettingRow& row : setting_rows()) {
    std::string lead = "  " + std::string(row.env_name);
    // resize pads a short name but cuts a longer one, so kVariable must exceed the longest
    // variable name, and kKey the longest key, to leave a gap.
    lead.resize(2 + kVariable, ' ');
    lead += row.file_key;
    lead.resize(2 + kVariable + kKey, ' ');
    text += indented_lines(lead, row.help);
  }
  return text;
}

// The exit statuses' lines: each one's number and meaning, the meaning's
// further lines under its first.
std::string statuses_help() {
  std::string text;
  for (const StatusRow& row : status_rows()) {
    const std::string number = std::to_string(exit_code(row.status));
    // The number must have at most three digits, since the subtraction is unsigned; a one-digit
    // status gets two spaces, so its meaning starts at column 5.
    text += indented_lines("  " + number + std::string(3 - number.size(), ' '), row.meaning);
  }
  return text;
}

}  // namespace

// The retry count in the prose is written by hand and has to follow kBusyRetries in batch.cc.
std::string help_text(const std::string& program) {
  return program + " image_file\n" + program + " --batch [--resume=FILE] image_file...\n" + program +
         " --batch [--resume=FILE] --files0-from=LIST\n" +
         R"(Sends the image to the face service and prints what it found of each face (face type,
gender, age, beauty and emotion) as "data:" followed by the reply as indented JSON.
An image whose name begins with '-' is given as ./-name, or after "--".

With --batch, sends each image as a run of its own would, with one access token and a
few connections kept open, and prints one line of JSON an image as each is done:
  {"image":"a.jpg","status":0,"reply":{...}}
  {"image":"b.jpg","status":3,"error":"cannot read image b.jpg: ..."}
A name that is not UTF-8 also has its bytes, as "image_base64". A busy service
(status 8) is tried again for that image, up to 3 times.
  --files0-from=LIST  the names from LIST (- for standard input), each ended by a
                      zero byte, as find -print0 writes them; read as the batch goes
  --resume=FILE       skip each image whose latest line in FILE, where earlier
                      batches' lines were appended, has status 0

Settings, from the environment or the settings file (the environment wins):
)" + settings_help() +
         R"(  FACEATTR_CONFIG                        the settings file itself
The settings file is $XDG_CONFIG_HOME/faceattr/config, or ~/.config/faceattr/config;
its lines are "key = value", and lines starting with '#' are comments.

A run leaves the side file IMAGE_base64 next to the image (the image's Base64
text, left in place), so the image's folder must be writable.

Exit statuses:
)" + statuses_help() +
         R"(  128+N  ended by signal N; the tool is ended and no partial side file is left
)";
}

std::string version_text() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  // FACEATTR_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  std::string text = "faceattr " FACEATTR_VERSION "\nlibcurl ";
  text += curl->version;
  // libcurl gives a null ssl_version when it was built without TLS, and appending null to a string
  // is undefined.
  if (curl->ssl_version != nullptr) text += std::string(" (") + curl->ssl_version + ")";
  text += "\ncJSON ";
  text += cJSON_Version();
  text += "\n";
  return text;
}

}  // namespace faceattr
