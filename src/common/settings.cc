#include "common/settings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/handles.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/who_may_write.h"

namespace faceattr {
namespace {

constexpr std::size_t kMaxSettingsFileSize = 1 << 20;
constexpr off_t kMaxCaFileSize = off_t{16} << 20;
constexpr std::size_t kMaxKey = 1024;  // client_id and client_secret
constexpr std::size_t kMaxBaseUrl = 2048;

bool is_known_key(std::string_view key) {
  const auto rows = setting_rows();
  return std::any_of(rows.begin(), rows.end(), [&](const SettingRow& row) { return key == row.file_key; });
}

bool is_plain_name(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

Failure settings_error(std::string text) { return fail(ExitStatus::kSettings, std::move(text)); }

// A settings file says where the secret key goes, whatever it holds, so one
// that another user could have written, or put in place, is refused, as ssh
// refuses such a configuration.
Expected<Done> check_who_may_write(const std::string& path, const struct stat& file, const std::string& home) {
  const auto unsafe = who_else_may_write(path, file, home);
  if (!unsafe) return Done{};
  if (!unsafe->folder) {
    return settings_error("settings file " + shown_path(path) + " " + unsafe->why +
                          ": it decides where the secret key is sent; make it yours alone (chmod go-w)");
  }
  return settings_error("the folder " + shown_path(unsafe->path) + " of settings file " + shown_path(path) + " " +
                        unsafe->why + ": another user could put a settings file of their own there (chmod go-w)");
}

struct FileText {
  std::string text;
  struct stat st;
};

// Whether a file that is not there is a failure or nothing.
enum class Absent { kRefused, kAllowed };

// Reads a whole regular file of bounded size; nothing where it is absent
// and may be. Opened without blocking, so that a FIFO at the name cannot
// stall the run.
Expected<std::optional<FileText>> read_small_file(const std::string& path, Absent absent) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (absent == Absent::kAllowed && (errno == ENOENT || errno == ENOTDIR)) return std::optional<FileText>();
    return settings_error("cannot read settings file " + shown_path(path) + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return settings_error("cannot read settings file " + shown_path(path) + ": it is not a regular file");
  }
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return settings_error("cannot read settings file " + shown_path(path) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsFileSize) {
      return settings_error("settings file " + shown_path(path) + " is larger than 1 MiB");
    }
  }
  return std::optional<FileText>(FileText{std::move(text), st});
}

// A file that anyone but its owner may read should not hold the secret key.
std::optional<std::string> permission_warning(const std::string& path, const struct stat& st,
                                              const SettingsFile& file) {
  const bool group = (st.st_mode & S_IRGRP) != 0;
  const bool others = (st.st_mode & S_IROTH) != 0;
  if (!file.contains("client_secret") || (!group && !others)) return std::nullopt;
  const char* who = group && others ? "its group and others" : group ? "its group" : "others";
  return "warning: settings file " + shown_path(path) + " holds client_secret and is readable by " + who + " (mode " +
         mode_text(st.st_mode) + "); run chmod 600 " + shown_path(path);
}

// A file (or folder) of certificates, opened as a check that it can be read:
// without blocking, so that a FIFO cannot stall the run, and refused unless
// it is what it should be, so that a device is not read for ever.
enum class TrustStore { kFile, kFolder };

Expected<Done> check_trust_store(const std::string& name, const std::string& path, TrustStore kind) {
  const bool folder = kind == TrustStore::kFolder;
  const auto refused = [&](const std::string& why) {
    return settings_error(name + " " + shown_path(path) + " cannot be read: " + why);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  if (!fd.valid()) return refused(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(std::strerror(errno));
  if (!folder && !S_ISREG(st.st_mode)) return refused("it is not a regular file");
  // OpenSSL reads a bundle whole: the system's is 0.2 MiB, and a file of
  // hundreds of MiB would cost seconds and as many MiB of memory.
  if (!folder && st.st_size > kMaxCaFileSize) {
    return refused("it is larger than " + std::to_string(kMaxCaFileSize >> 20) +
                   " MiB, more than any set of certificates");
  }
  return Done{};
}

// A whole number from `low` to `high`, all of `text`.
std::optional<long> whole_number(std::string_view text, long low, long high) {
  long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
  return value;
}

Expected<long> parse_timeout(const std::string& text) {
  if (auto seconds = whole_number(text, 1, 86400)) return *seconds;
  return settings_error("timeout must be a whole number of seconds from 1 to 86400");
}

Expected<long> parse_jobs(const std::string& text) {
  if (auto jobs = whole_number(text, 1, kMaxJobs)) return *jobs;
  return settings_error("jobs must be a whole number from 1 to " + std::to_string(kMaxJobs));
}

// A yes-or-no setting, named `Key` in its refusal.
template <const char* Key>
Expected<bool> parse_flag(const std::string& text) {
  for (const char* yes : {"1", "yes", "true", "on"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "no", "false", "off"}) {
    if (text == no) return false;
  }
  return settings_error(std::string(Key) + " must be 1 or 0 (or yes/no, true/false, on/off)");
}

Expected<Output> parse_output(const std::string& text) {
  if (text == "data") return Output::kData;
  if (text == "json") return Output::kJson;
  if (text == "table") return Output::kTable;
  return settings_error("output must be data, json or table");
}

Expected<std::string> parse_origin(const std::string& text) { return check_base_url(text); }

Expected<std::string> parse_text(const std::string& text) { return text; }

Expected<std::string> parse_ca_file(const std::string& text) {
  if (auto readable = check_trust_store("ca_file", text, TrustStore::kFile); !readable) return readable.error();
  return text;
}

// A row's step: the value parsed into its member of the settings.
template <auto Parse, auto Member>
Expected<Done> into(const std::string& text, Settings& settings) {
  auto value = Parse(text);
  if (!value) return value.error();
  settings.*Member = std::move(*value);
  return Done{};
}

constexpr char kVerbose[] = "verbose";

// Every setting: its key in the file, its variable, its step, whether it
// must be set, how long it may be, and its help. Real keys are 24 and 32
// characters: their bound keeps an absurd value from taking the
// secret-hiding tables (and the URLs) to hundreds of MiB.
constexpr SettingRow kRows[] = {
    {"base_url", "FACEATTR_BASE_URL", into<parse_origin, &Settings::base_url>, SettingRow::Need::kRequired, kMaxBaseUrl,
     "the service's https origin, https://host[:port]"},
    {"client_id", "FACEATTR_CLIENT_ID", into<parse_text, &Settings::client_id>, SettingRow::Need::kRequired, kMaxKey,
     "the application's API key"},
    {"client_secret", "FACEATTR_CLIENT_SECRET", into<parse_text, &Settings::client_secret>, SettingRow::Need::kRequired,
     kMaxKey, "the application's secret key"},
    {"ca_file", "FACEATTR_CA_FILE", into<parse_ca_file, &Settings::ca_file>, SettingRow::Need::kOptional, 0,
     "CA certificates to trust instead of the system's"},
    {"timeout", "FACEATTR_TIMEOUT", into<parse_timeout, &Settings::timeout_seconds>, SettingRow::Need::kOptional, 0,
     "seconds without a byte moving before a transfer, or\nthe base64 tool, is given up (30)"},
    {"verbose", "FACEATTR_VERBOSE", into<parse_flag<kVerbose>, &Settings::verbose>, SettingRow::Need::kOptional, 0,
     "1, yes, true or on: describe each request on standard\nerror; 0, no, false or off (the default): do not"},
    {"output", "FACEATTR_OUTPUT", into<parse_output, &Settings::output>, SettingRow::Need::kOptional, 0,
     "data (the default): \"data:\" and indented JSON;\njson: the reply alone, one line of compact JSON;\n"
     "table: the faces as a table for people"},
    {"jobs", "FACEATTR_JOBS", into<parse_jobs, &Settings::jobs>, SettingRow::Need::kOptional, 0,
     "a batch's transfers at once, 1 to 32 (4)"},
    {"rate", "FACEATTR_RATE", into<parse_rate, &Settings::rate>, SettingRow::Need::kOptional, 0,
     "a batch's most detection requests per unit: N/s, N/m,\nN/h or N/d (no limit)"},
};

}  // namespace

std::span<const SettingRow> setting_rows() { return kRows; }

Expected<Rate> parse_rate(const std::string& text) {
  const auto slash = text.find('/');
  if (slash != std::string::npos && slash + 2 == text.size()) {
    const auto count = whole_number(std::string_view(text).substr(0, slash), 1, 1000000);
    const std::pair<char, long> units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    for (const auto& [unit, seconds] : units) {
      if (count && text.back() == unit) return Rate{*count, std::chrono::seconds(seconds)};
    }
  }
  return settings_error(
      "rate must be N/s, N/m, N/h or N/d: at most N detection requests a second, minute, hour "
      "or day, N from 1 to 1000000");
}

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
}

Expected<SettingsFile> parse_settings_file(std::string_view text, const std::string& file_name) {
  SettingsFile entries;
  std::map<std::string, std::size_t> first_line;
  // Editors on phones begin a file with a UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;

    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto where = shown_path(file_name) + ":" + std::to_string(line_number) + ": ";
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return settings_error(where + "expected \"key = value\"");
    }
    const std::string key(trim(line.substr(0, equals)));
    if (key.empty()) return settings_error(where + "missing key before \"=\"");
    // Values are never echoed, and a key only when it is a plain name: what
    // stands before the first "=" of a malformed line may be the secret key.
    if (!is_known_key(key)) {
      if (!is_plain_name(key))
        return settings_error(where + "expected \"key = value\" with a key of letters, digits and _");
      return settings_error(where + "unknown key \"" + key + "\"");
    }
    if (const auto seen = first_line.find(key); seen != first_line.end()) {
      return settings_error(where + key + " is given twice (first on line " + std::to_string(seen->second) + ")");
    }
    // What a user means by a comment after a value, or by quotes around
    // it, the file does not say: refused, never sent as part of a value.
    const std::string_view value = trim(line.substr(equals + 1));
    for (std::size_t hash = value.find('#'); hash != std::string_view::npos; hash = value.find('#', hash + 1)) {
      if (hash == 0 || value[hash - 1] == ' ' || value[hash - 1] == '\t') {
        return settings_error(where + key + " has a comment after the \"=\"; put comments on lines of their own");
      }
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      return settings_error(where + key + "'s value is in quotes; write it without them");
    }
    first_line.emplace(key, line_number);
    entries.emplace(key, std::string(value));
  }
  return entries;
}

Expected<std::string> check_base_url(const std::string& value) {
  const auto invalid = [&](const char* why) {
    return settings_error(std::string("base_url ") + why +
                          " (expected an https origin such as https://host or https://host:port)");
  };
  CurlUrl url(curl_url());
  if (!url) return invalid("could not be checked");
  switch (curl_url_set(url.get(), CURLUPART_URL, value.c_str(), 0)) {
    case CURLUE_OK: break;
    case CURLUE_BAD_PORT_NUMBER: return invalid("has a port outside 1 to 65535");
    default: return invalid("is not a valid URL");
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    CurlText owned(text);
    return std::string(text);
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (scheme == "http") {
    return invalid("uses plain http, which would send the secret key in the clear");
  }
  if (scheme != "https") return invalid("is not an https address");
  const auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return invalid("has no host");
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS)) {
    return invalid("must not carry a user name or password");
  }
  const auto path = part(CURLUPART_PATH);
  if ((path && *path != "/" && !path->empty()) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) {
    return invalid("must not carry a path, query or fragment");
  }
  std::string origin = "https://" + *host;
  // An IPv6 zone goes inside the brackets, percent-encoded.
  if (const auto zone = part(CURLUPART_ZONEID)) origin.insert(origin.size() - 1, "%25" + *zone);
  if (const auto port = part(CURLUPART_PORT)) {
    if (*port == "0") return invalid("has a port outside 1 to 65535");
    origin += ":" + *port;
  }
  return origin;
}

std::string settings_file_path(const EnvLookup& env) {
  if (auto named = env("FACEATTR_CONFIG")) return *named;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') return *xdg + "/faceattr/config";
  if (auto home = env("HOME")) return *home + "/.config/faceattr/config";
  return {};
}

Expected<Settings> load_settings(const EnvLookup& env) {
  const std::string path = settings_file_path(env);
  SettingsFile file;
  Settings settings;
  if (!path.empty()) {
    // A file named by FACEATTR_CONFIG must be there; the default one may not.
    auto text = read_small_file(path, env("FACEATTR_CONFIG") ? Absent::kRefused : Absent::kAllowed);
    if (!text) return text.error();
    if (*text) {
      const FileText& read = **text;
      if (auto safe = check_who_may_write(path, read.st, env("HOME").value_or("")); !safe) return safe.error();
      auto parsed = parse_settings_file(read.text, path);
      if (!parsed) return parsed.error();
      file = std::move(*parsed);
      if (auto warning = permission_warning(path, read.st, file)) settings.warnings.push_back(std::move(*warning));
    }
  }

  const std::string where = path.empty() ? std::string("a settings file") : path;
  // Each setting in the table's order, so that the first missing or wrong
  // one is the one reported; the environment wins over the file.
  for (const SettingRow& row : setting_rows()) {
    std::optional<std::string> value = env(row.env_name);
    if (!value) {
      if (auto it = file.find(row.file_key); it != file.end() && !it->second.empty()) value = it->second;
    }
    if (!value) {
      if (row.need == SettingRow::Need::kOptional) continue;
      return settings_error(std::string(row.file_key) + " is not set; set " + row.env_name + " or " + row.file_key +
                            " in " + where);
    }
    if (row.longest != 0 && value->size() > row.longest) {
      return settings_error(std::string(row.file_key) + " is longer than " + std::to_string(row.longest) + " bytes");
    }
    if (auto taken = row.take(*value, settings); !taken) return taken.error();
  }
  // Without a CA setting, OpenSSL's own variables name the certificates to
  // trust, as they do for OpenSSL's other users.
  if (settings.ca_file.empty()) {
    for (const auto& [name, kind] :
         {std::pair{"SSL_CERT_FILE", TrustStore::kFile}, std::pair{"SSL_CERT_DIR", TrustStore::kFolder}}) {
      auto value = env(name);
      if (!value) continue;
      if (auto readable = check_trust_store(name, *value, kind); !readable) return readable.error();
      (kind == TrustStore::kFolder ? settings.ca_folder : settings.ca_file) = std::move(*value);
    }
  }
  return settings;
}

}  // namespace faceattr
