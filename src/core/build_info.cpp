/*
 * Wraps macros from two build headers in functions, so that other code can read them without
 * including those headers.
 */
#include "core/build_info.h"

#include "build_info_version.h"
#include "build_settings.h"

namespace tarvinel {

std::string_view buildVersion() { return TARVINEL_VERSION; }
std::string_view buildDate() { return TARVINEL_BUILD_DATE; }
std::string_view releasePublicKey() { return TARVINEL_RELEASE_PUBLIC_KEY; }
std::string_view defaultAPIURL() { return TARVINEL_DEFAULT_API_URL; }

}  // namespace tarvinel
