#include "service/trust_store.h"

#include <dirent.h>

#include <cctype>
#include <memory>

#include "common/handles.h"
#include "common/releaser.h"

namespace faceattr {

bool is_hash_link(const char* name) {
  for (int i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* c = name + 9; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

// libcurl's default certificate folder (its CAPATH, /etc/ssl/certs on
// Debian), where it has one that holds hash links. Trusted alone, it lets
// OpenSSL read only the issuer it needs, where the bundle beside it (its
// CAINFO, about 150 certificates) would be parsed whole on every run: the
// same trust at a fraction of the cost. Termux has a bundle only.
// With it comes the bundle, to fall back on.
SystemStore hashed_system_ca_folder() {
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAPATH, CURLINFO_CAINFO
  const CurlEasy probe(curl_easy_init());
  char* folder = nullptr;
  char* bundle = nullptr;
  if (!probe || curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) != CURLE_OK || folder == nullptr) return {};
  curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
  const std::unique_ptr<DIR, Releaser<closedir>> dir(::opendir(folder));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_hash_link(entry->d_name)) return {folder, bundle != nullptr ? bundle : ""};
  }
#endif
  return {};
}

void trust(CURL* transfer, const std::string& file, const std::string& folder) {
  const char* bundle = file.empty() ? nullptr : file.c_str();
  const char* hashed = folder.empty() ? nullptr : folder.c_str();
  curl_easy_setopt(transfer, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(transfer, CURLOPT_CAPATH, hashed);
  curl_easy_setopt(transfer, CURLOPT_PROXY_CAINFO, bundle);
  curl_easy_setopt(transfer, CURLOPT_PROXY_CAPATH, hashed);
}

}  // namespace faceattr
