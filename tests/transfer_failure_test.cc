#include "service/transfer_failure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "common/handles.h"

namespace faceattr {
namespace {

// The proxy variables unset for the test, and as they were after it
// (unset again where they were unset, whatever the test set).
class NoProxies {
 public:
  NoProxies() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  ~NoProxies() {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        setenv(name, it->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  std::map<std::string, std::string> saved_;
};

// The setting a failure points at: the base URL's host and its port, the
// default one where the URL names none, the secret key never shown.
TEST(SettingHint, NamesTheHostAndPortToCheck) {
  const NoProxies no_proxies;
  const CurlEasy transfer(curl_easy_init());
  ASSERT_TRUE(transfer);
  Redactor secrets;
  secrets.add("SecKEYzyxwvutsrq");
  struct Case {
    CURLcode code;
    const char* url;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_CONNECT, "https://face.example",
       "check base_url: nothing takes connections at face.example port 443"},
      {CURLE_COULDNT_CONNECT, "https://face.example/rest/2.0/face/v3/detect?access_token=t",
       "check base_url: nothing takes connections at face.example port 443"},
      {CURLE_COULDNT_CONNECT, "https://127.0.0.1:8443/oauth/2.0/token",
       "check base_url: nothing takes connections at 127.0.0.1 port 8443"},
      {CURLE_COULDNT_RESOLVE_HOST, "https://face.example:8443", "check base_url: the host face.example is not found"},
      {CURLE_COULDNT_RESOLVE_HOST, "https://SecKEYzyxwvutsrq.example",
       "check base_url: the host ********.example is not found"},
      {CURLE_RECV_ERROR, "https://face.example", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setting_hint(transfer.get(), c.code, c.url, secrets), c.hint) << c.url;
  }
  // A proxy variable set but empty is no proxy, as libcurl takes it.
  setenv("https_proxy", "", 1);
  EXPECT_EQ(setting_hint(transfer.get(), CURLE_COULDNT_CONNECT, "https://face.example", secrets),
            "check base_url: nothing takes connections at face.example port 443");
  setenv("https_proxy", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(setting_hint(transfer.get(), CURLE_COULDNT_CONNECT, "https://face.example", secrets),
            "check the proxy settings (https_proxy, all_proxy, no_proxy), or base_url");
}

}  // namespace
}  // namespace faceattr
