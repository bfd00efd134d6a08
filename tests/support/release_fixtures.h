// Signed releases for tests, made with the development key.
#pragma once

#include <string>

#include "core/json.h"

namespace tarvinel::testing {

// The development public key (standard base64).
std::string devPublicKey();
// A valid manifest for darwin/arm64 with placeholder artifacts and no models.
Json baseManifest();
// The manifest's compact text signed into an envelope.
std::string signedEnvelope(const Json& manifest);
// A model entry whose files are served by the release-kit server at base + "/files/<name>".
Json modelEntry(const std::string& name, const std::string& base,
                const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace tarvinel::testing
