#include "service/trust_store.h"

#include <gtest/gtest.h>

namespace faceattr {
namespace {

// The system's certificate folder is trusted alone only where it holds a
// hash link; anything else in it (the bundle, a README, a certificate's own
// name) is no such link.
TEST(HashLinks, AreEightHexDigitsADotAndANumber) {
  for (const char* name : {"5d30f3b5.0", "5D30F3B5.12", "00000000.9"}) EXPECT_TRUE(is_hash_link(name)) << name;
  for (const char* name : {"", "README", "5d30f3b5", "5d30f3b5.", "5d30f3b.0", "5d30f3g5.0", "5d30f3b5x0",
                           "5d30f3b5.0a", "5d30f3b5.-1", "5d30f3b5.0.pem", "ca-certificates.crt"}) {
    EXPECT_FALSE(is_hash_link(name)) << name;
  }
}

}  // namespace
}  // namespace faceattr
