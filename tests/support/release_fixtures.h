// Signed releases for tests, made with the development key.
#pragma once

#include <string>

#include "core/json.h"
#include "model_fixtures.h"

namespace releasekit {
class Server;
}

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

// Serves a signed release that lists one model, name, whose files are those of a model folder
// written at dir, each at /files/<file>; returns its files and their contents.
std::vector<std::pair<std::string, std::string>> publishModel(releasekit::Server& server, const std::string& name,
                                                              const std::string& dir, const ModelFolder& spec = {});

}  // namespace tarvinel::testing
