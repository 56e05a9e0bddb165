#include "driver/help.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <algorithm>
#include <string_view>

#include "common/settings.h"

namespace faceattr {
namespace {

// The settings' lines: each one's variable, its key and its help, the
// help's further lines under its first.
std::string settings_help() {
  constexpr std::size_t kVariable = 24;
  constexpr std::size_t kKey = 15;
  std::string text;
  for (const SettingRow& row : setting_rows()) {
    std::string line = "  " + std::string(row.env_name);
    line.resize(2 + kVariable, ' ');
    line += row.file_key;
    line.resize(2 + kVariable + kKey, ' ');
    const std::string_view help = row.help;
    for (std::size_t at = 0; at <= help.size();) {
      const std::size_t end = std::min(help.find('\n', at), help.size());
      text += (at == 0 ? line : std::string(2 + kVariable + kKey, ' ')) + std::string(help.substr(at, end - at)) + "\n";
      at = end + 1;
    }
  }
  return text;
}

}  // namespace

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
  0  the reply came with a 2xx status, reports SUCCESS and no error_code but 0
  1  usage error
  2  a setting is missing or invalid, or a batch's list or earlier lines
     cannot be read
  3  the image is not a readable file, or could not be encoded
  4  a transfer failed (refused, cut or reset, a handshake cut short, a stall,
     slower than 1024 bytes a second for the timeout), no access token came
     back, or open files ran out: worth a retry
  5  the reply is not a JSON object, came with another status, does not
     report SUCCESS, or the service refused the request (its error_code and
     error_msg are shown)
  6  standard output could not be written
  7  a failure that comes again as it is: a certificate or TLS problem, a
     reply over its size cap, a proxy that refused, keys the service refused,
     a token request redirected
  8  the service is busy or over its request rate (HTTP 429, 503): retry later
  9  a batch in which some images failed: each one's line says why
  128+N  ended by signal N; the tool is ended and no partial side file is left
)";
}

std::string version_text() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = "faceattr " FACEATTR_VERSION "\nlibcurl ";
  text += curl->version;
  if (curl->ssl_version != nullptr) text += std::string(" (") + curl->ssl_version + ")";
  text += "\ncJSON ";
  text += cJSON_Version();
  text += "\n";
  return text;
}

}  // namespace faceattr
