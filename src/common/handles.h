// Owning wrappers for the C handles of libcurl, cJSON and POSIX.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "common/releaser.h"

namespace faceattr {

using CurlEasy = std::unique_ptr<CURL, Releaser<curl_easy_cleanup>>;
using CurlShare = std::unique_ptr<CURLSH, Releaser<curl_share_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, Releaser<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, Releaser<curl_url_cleanup>>;
// A text that libcurl allocated (curl_easy_escape, curl_url_get).
using CurlText = std::unique_ptr<char, Releaser<curl_free>>;
using JsonDoc = std::unique_ptr<cJSON, Releaser<cJSON_Delete>>;
// A text that cJSON allocated (cJSON_Print).
using JsonText = std::unique_ptr<char, Releaser<cJSON_free>>;

// A file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace faceattr
