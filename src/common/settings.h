// The program's settings: where they come from and how they are checked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace faceattr {

// How the detection reply is printed on standard output.
enum class Output {
  kData,   // "data:" and the reply as indented JSON
  kJson,   // the reply alone, as one line of compact JSON
  kTable,  // the faces as a table for people; other replies as with kJson
};

// A pace for starting requests: at most `count` each `per`, as curl's
// --rate N/U gives it.
struct Rate {
  long count = 0;
  std::chrono::seconds per{};
};

// The most transfers a batch runs at once.
inline constexpr long kMaxJobs = 32;

struct Settings {
  std::string base_url;       // https origin with no trailing slash
  std::string client_id;      // the application's API key
  std::string client_secret;  // the application's secret key; never shown
  // The CA certificates to trust, a file and a hashed folder: ca_file, else
  // SSL_CERT_FILE and SSL_CERT_DIR; neither: the system's.
  std::string ca_file;
  std::string ca_folder;
  long timeout_seconds = 30;  // connect timeout, and the longest stall of a transfer
  bool verbose = false;       // describe each request on standard error
  Output output = Output::kData;
  // A batch's transfers at once, and the pace of its detection requests
  // (none: as fast as they go).
  long jobs = 4;
  std::optional<Rate> rate;
  // Lines to show the user before the run goes on (an unsafe settings file).
  std::vector<std::string> warnings;
};

// Looks up an environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
EnvLookup process_environment();

// The settings file's entries, key to value.
using SettingsFile = std::map<std::string, std::string>;

// Parses the text of a settings file: lines "key = value", blank lines and
// lines starting with '#'. `file_name` is used in messages only.
Expected<SettingsFile> parse_settings_file(std::string_view text, const std::string& file_name);

// Checks that `value` is an https origin and gives it without a trailing slash.
Expected<std::string> check_base_url(const std::string& value);

// The path of the settings file: FACEATTR_CONFIG, else the default under
// XDG_CONFIG_HOME or ~/.config. Empty when there is no default (no HOME).
std::string settings_file_path(const EnvLookup& env);

// Parses a rate: "N/s", "N/m", "N/h" or "N/d", N a whole number from 1 to
// 1000000.
Expected<Rate> parse_rate(const std::string& text);

// One setting: its key in the settings file, its environment variable, the
// step that checks a value and puts it into the settings, whether it must
// be set, how long it may be, and its help, lines joined by '\n'.
struct SettingRow {
  enum class Need { kOptional, kRequired };
  const char* file_key;
  const char* env_name;
  Expected<Done> (*take)(const std::string& value, Settings& settings);
  // An optional setting has its default in Settings.
  Need need;
  // The longest value taken, in bytes; 0: no bound.
  std::size_t longest;
  const char* help;
};

// Every setting, in the order they are read and checked.
std::span<const SettingRow> setting_rows();

// Reads the environment and the settings file; the environment wins.
Expected<Settings> load_settings(const EnvLookup& env);

}  // namespace faceattr
