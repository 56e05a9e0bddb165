// The certificates a transfer trusts: the CA settings, or the system's
// store as libcurl finds it, read the cheaper way where it can be.
#pragma once

#include <curl/curl.h>

#include <string>

namespace faceattr {

// The system's certificates as libcurl finds them by default: its hashed
// folder and the bundle beside it.
struct SystemStore {
  std::string folder;
  std::string bundle;
};

// Whether `name` is one of OpenSSL's hash links to a certificate:
// "5d30f3b5.0", eight hex digits, a dot and a number.
bool is_hash_link(const char* name);

// libcurl's default certificate folder (its CAPATH, /etc/ssl/certs on
// Debian), where it has one that holds hash links, with the bundle beside
// it; none where it has not.
SystemStore hashed_system_ca_folder();

// Trusts a file and a hashed folder, either of them none, for the service
// and for a proxy reached over TLS alike.
void trust(CURL* transfer, const std::string& file, const std::string& folder);

}  // namespace faceattr
