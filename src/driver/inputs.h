// The images a batch is given, taken one at a time as its jobs are free:
// names from the command line, or from a list of NUL-separated names read
// as the batch goes; less those that the lines of earlier batches say
// succeeded; with the side file of another of its images held back and
// refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/status.h"
#include "common/unique_fd.h"

namespace faceattr {

// The images whose latest line in earlier batches' output says status 0.
using DoneImages = std::unordered_set<std::string>;

// Reads `path`, the output of earlier batches appended to one file: each
// image's latest line decides. A missing file is an empty one. A last line
// without its line end (a run killed mid-line) and lines that are no
// batch's are passed over, each kind with one warning in `warnings`.
Expected<DoneImages> read_done_images(const std::string& path, std::vector<std::string>& warnings);

// Whether `path`'s last byte is a line end (or it is empty).
bool ends_with_line_end(const std::string& path);

// A name's bytes as the lines carry them where the name is not UTF-8, in
// "image_base64": standard Base64, with padding.
std::string name_base64(std::string_view name);
// Back to the bytes; none where `text` is no such Base64.
std::optional<std::string> name_from_base64(std::string_view text);

class Inputs {
 public:
  struct Input {
    std::string name;
    std::optional<Failure> refused;  // sent nothing: its line gives this
  };

  static Inputs of(std::vector<std::string> names, DoneImages done);
  // `path` "-": standard input.
  static Expected<Inputs> files0_from(const std::string& path, DoneImages done);

  // The next image, none at the end; a failure where the list cannot be
  // read. Safe from several threads.
  Expected<std::optional<Input>> next();
  // The next image where it is at hand without reading the list (a name
  // given, or read already): none where a read would have to wait (or
  // another thread is reading), or at the end. Safe from several threads.
  std::optional<Input> next_at_hand();
  // Whether there is none to send at all (the next one is read ahead).
  Expected<bool> none();
  // How many there are to send, where known before the end.
  std::optional<std::size_t> total() const { return total_; }
  // How many the earlier lines had done.
  long skipped() const;

 private:
  Inputs(std::vector<std::string> names, UniqueFd list, std::string list_name, DoneImages done);
  // The next name of the command line or the list, before any judgement;
  // where the list would have to be read and `may_read` is false, none, and
  // `short_of_names` is set.
  Expected<std::optional<std::string>> next_name(bool may_read, bool& short_of_names);
  Expected<std::optional<Input>> next_locked(bool may_read);

  // (Held through a pointer, so that Inputs can move.)
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> names_;
  std::size_t at_ = 0;
  UniqueFd list_;
  std::string list_name_;
  std::string buffer_;
  std::size_t taken_ = 0;  // of buffer_, the names already given
  bool list_ended_ = false;
  DoneImages done_;
  long skipped_ = 0;
  std::optional<std::size_t> total_;
  // Every name given, as a hash, and the names held back as the side file
  // of one that may come later in the list.
  std::unordered_set<std::size_t> given_;
  std::vector<std::string> held_back_;
  std::size_t held_at_ = 0;
  std::optional<Input> read_ahead_;
};

}  // namespace faceattr
