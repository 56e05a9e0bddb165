// Owning wrappers for the C handles of libcurl and cJSON, and file descriptors.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <memory>
#include <utility>

#include "common/releaser.h"
#include "common/unique_fd.h"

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

}  // namespace faceattr
