// Constants fixed when the program is built.
#pragma once

#include <string_view>

namespace tarvinel {

// The commit id the program was built from (7 lower-case hexadecimal digits), or "0000000".
std::string_view buildVersion();
// The date of that commit, "YYYY-MM-DD" ("1970-01-01" outside a checkout).
std::string_view buildDate();
// Standard base64 of the Ed25519 key that verifies releases; empty in a build without one.
std::string_view releasePublicKey();
// The release service used when TARVINEL_API_URL is not set.
std::string_view defaultAPIURL();

}  // namespace tarvinel
