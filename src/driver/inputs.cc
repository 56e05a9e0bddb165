#include "driver/inputs.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "common/handles.h"
#include "common/releaser.h"
#include "common/text.h"
#include "encoding/getbase64.h"

namespace faceattr {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kReadBlock = std::size_t{1} << 16;
constexpr std::string_view kSideSuffix = "_base64";

Failure list_error(const std::string& list, int error) {
  return fail(ExitStatus::kSettings, "cannot read the list " + shown_path(list) + ": " + std::strerror(error));
}

// The image a batch's line names: its bytes where the line carries them.
std::optional<std::string> line_image(const cJSON* line) {
  const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(line, "image_base64");
  if (cJSON_IsString(bytes)) return name_from_base64(bytes->valuestring);
  const cJSON* image = cJSON_GetObjectItemCaseSensitive(line, "image");
  if (cJSON_IsString(image)) return std::string(image->valuestring);
  return std::nullopt;
}

}  // namespace

std::string name_base64(std::string_view name) {
  std::string text;
  for (std::size_t at = 0; at < name.size(); at += 3) {
    const std::size_t left = std::min<std::size_t>(3, name.size() - at);
    unsigned group = 0;
    for (std::size_t i = 0; i < 3; ++i) group = group << 8 | (i < left ? static_cast<unsigned char>(name[at + i]) : 0u);
    for (std::size_t i = 0; i < 4; ++i) text += i <= left ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
  }
  return text;
}

std::optional<std::string> name_from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    unsigned group = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      const char* found = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
      // Padding only at the text's end, at most two.
      if (c == '=' && at + 4 == text.size() && i >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      if (found == nullptr || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<unsigned>(found - kAlphabet);
    }
    for (int i = 0; i < 3 - padding; ++i) bytes += static_cast<char>((group >> (16 - 8 * i)) & 0xff);
  }
  return bytes;
}

bool ends_with_line_end(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return ::pread(fd.get(), &last, 1, st.st_size - 1) != 1 || last == '\n';
}

Expected<DoneImages> read_done_images(const std::string& path, std::vector<std::string>& warnings) {
  const std::unique_ptr<FILE, Releaser<std::fclose>> file(std::fopen(path.c_str(), "re"));
  if (!file) {
    if (errno == ENOENT) return DoneImages{};
    return fail(ExitStatus::kSettings,
                "cannot read the earlier lines " + shown_path(path) + ": " + std::strerror(errno));
  }
  // Each image's latest line: whether it succeeded.
  std::unordered_map<std::string, bool> latest;
  long not_lines = 0;
  bool cut = false;
  char* line = nullptr;  // getline's, freed below
  std::size_t room = 0;
  errno = 0;
  for (ssize_t n; (n = ::getline(&line, &room, file.get())) > 0;) {
    const std::string_view text(line, static_cast<std::size_t>(n));
    if (!text.ends_with('\n')) {
      cut = true;
      break;
    }
    const JsonDoc doc(cJSON_ParseWithLength(line, text.size() - 1));
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "status");
    const auto image = line_image(doc.get());
    if (!image || !cJSON_IsNumber(status)) {
      ++not_lines;
      continue;
    }
    latest[*image] = status->valuedouble == 0;
  }
  const int error = std::ferror(file.get()) == 0 ? 0 : errno != 0 ? errno : EIO;
  std::free(line);
  if (error != 0) {
    return fail(ExitStatus::kSettings,
                "cannot read the earlier lines " + shown_path(path) + ": " + std::strerror(error));
  }
  if (cut) {
    warnings.push_back("warning: the last line of " + shown_path(path) +
                       " is cut short (a run ended in the middle of it); its image is sent again");
  }
  if (not_lines > 0) {
    warnings.push_back("warning: " + std::to_string(not_lines) + (not_lines == 1 ? " line of " : " lines of ") +
                       shown_path(path) + " " + (not_lines == 1 ? "is" : "are") + " no batch's; passed over");
  }
  DoneImages done;
  for (auto& [image, succeeded] : latest) {
    if (succeeded) done.insert(image);
  }
  return done;
}

Inputs::Inputs(std::vector<std::string> names, UniqueFd list, std::string list_name, DoneImages done)
    : names_(std::move(names)), list_(std::move(list)), list_name_(std::move(list_name)), done_(std::move(done)) {
  if (list_.valid()) return;
  std::size_t to_send = 0;
  for (const std::string& name : names_) to_send += done_.contains(name) ? 0 : 1;
  total_ = to_send;
}

Inputs Inputs::of(std::vector<std::string> names, DoneImages done) {
  return Inputs(std::move(names), UniqueFd(), std::string(), std::move(done));
}

Expected<Inputs> Inputs::files0_from(const std::string& path, DoneImages done) {
  UniqueFd list(path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!list.valid()) return list_error(path == "-" ? "standard input" : path, errno);
  return Inputs({}, std::move(list), path == "-" ? "standard input" : path, std::move(done));
}

long Inputs::skipped() const {
  const std::lock_guard lock(*mutex_);
  return skipped_;
}

Expected<std::optional<std::string>> Inputs::next_name(bool may_read, bool& short_of_names) {
  if (!list_.valid()) {
    if (at_ == names_.size()) return std::optional<std::string>();
    // (Each name is given once: it moves out.)
    return std::optional<std::string>(std::move(names_[at_++]));
  }
  for (;;) {
    if (const std::size_t end = buffer_.find('\0', taken_); end != std::string::npos) {
      std::string name = buffer_.substr(taken_, end - taken_);
      taken_ = end + 1;
      return std::optional<std::string>(std::move(name));
    }
    // What is left of the names read is kept, at the buffer's start.
    buffer_.erase(0, std::exchange(taken_, 0));
    if (list_ended_) {
      // A last name without its NUL is a name all the same.
      if (buffer_.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(buffer_, std::string()));
    }
    if (!may_read) {
      short_of_names = true;
      return std::optional<std::string>();
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kReadBlock);
    ssize_t n;
    while ((n = ::read(list_.get(), buffer_.data() + had, kReadBlock)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      const int error = errno;
      buffer_.resize(had);
      return list_error(list_name_, error);
    }
    buffer_.resize(had + static_cast<std::size_t>(n));
    list_ended_ = n == 0;
  }
}

Expected<std::optional<Inputs::Input>> Inputs::next() {
  const std::lock_guard lock(*mutex_);
  if (read_ahead_) return std::optional<Input>(std::exchange(read_ahead_, std::nullopt));
  return next_locked(true);
}

std::optional<Inputs::Input> Inputs::next_at_hand() {
  // Another job may hold the lock for a read that waits. (What none()
  // read ahead is the first image, which next() gives before any job can
  // ask for one at hand.)
  const std::unique_lock lock(*mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // (Without a read there is no failure.)
  auto input = next_locked(false);
  return input ? std::move(*input) : std::nullopt;
}

Expected<bool> Inputs::none() {
  const std::lock_guard lock(*mutex_);
  if (read_ahead_) return false;
  auto input = next_locked(true);
  if (!input) return input.error();
  read_ahead_ = std::move(*input);
  return !read_ahead_.has_value();
}

Expected<std::optional<Inputs::Input>> Inputs::next_locked(bool may_read) {
  const std::hash<std::string> hash;
  for (;;) {
    bool short_of_names = false;
    auto name = next_name(may_read, short_of_names);
    if (!name) return name.error();
    if (short_of_names) return std::optional<Input>();
    if (!*name) break;
    given_.insert(hash(**name));
    if (done_.contains(**name)) {
      ++skipped_;
      continue;
    }
    // A side file's name waits for the list's end: by then it is known
    // whether its image is in the batch, whose tool would rewrite it.
    if ((*name)->ends_with(kSideSuffix)) {
      held_back_.push_back(std::move(**name));
      continue;
    }
    return std::optional<Input>(Input{std::move(**name), std::nullopt});
  }
  if (held_at_ == held_back_.size()) return std::optional<Input>();
  Input input{std::move(held_back_[held_at_++]), std::nullopt};
  const std::string image = input.name.substr(0, input.name.size() - kSideSuffix.size());
  if (given_.contains(hash(image)) && side_file_path(image) == input.name) {
    input.refused = fail(ExitStatus::kEncoding, "image " + shown_path(input.name) + " is the side file of image " +
                                                    shown_path(image) + ", which this batch sends too; not sent");
  }
  return std::optional<Input>(std::move(input));
}

}  // namespace faceattr
