/*
 * Builds signed releases that tests can serve over HTTP. publishModel runs the whole path: it
 * writes a model folder, reads four files back, serves them, describes them with modelEntry, puts
 * that entry into baseManifest and serves the signed result. Digests and sizes of model files are
 * computed from the served bytes, while the runtime and cli artifacts carry placeholders.
 */
#include "release_fixtures.h"

#include "model_fixtures.h"
#include "platform/crypto.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::testing {

std::string devPublicKey() {
  // An unreadable file reads as empty text, so the empty check has to come before back().
  std::string key = readFile(RELEASE_KIT_DEV_PUBLIC_KEY_FILE);
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

Json baseManifest() {
  // A SHA-256 digest is 64 hex digits long, so the placeholder has the right form without being
  // computed from an artifact.
  const std::string digest(64, 'a');
  return Json{{"version", "1a2b3c4"},
              {"os", "darwin"},
              {"arch", "arm64"},
              {"min_macos", "15.0"},
              {"runtime", Json{{"url", "https://example.com/runtime.tar.gz"}, {"sha256", digest}, {"size", 10}}},
              {"cli", Json{{"url", "https://example.com/tarvinel"}, {"sha256", digest}, {"size", 10}}},
              {"models", Json::array()}};
}

std::string signedEnvelope(const Json& manifest) {
  return releasekit::signManifest(encodeJSON(manifest, false), RELEASE_KIT_DEV_KEY);
}

Json modelEntry(const std::string& name, const std::string& base,
                const std::vector<std::pair<std::string, std::string>>& files) {
  Json list = Json::array();
  for (const auto& [file, content] : files) {
    list.push_back(Json{{"name", file},
                        {"url", base + "/files/" + file},
                        {"sha256", platform::sha256Hex(content)},
                        {"size", content.size()}});
  }
  return Json{{"name", name}, {"files", list}};
}

std::vector<std::pair<std::string, std::string>> publishModel(releasekit::Server& server, const std::string& name,
                                                              const std::string& dir, const ModelFolder& spec) {
  std::string source = writeModelFolder(dir, spec);
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* n : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"}) {
    files.emplace_back(n, readFile(source + "/" + n));
    // The stored string is both served here and hashed by modelEntry below, so digest and body
    // agree.
    server.set(std::string("/files/") + n, files.back().second);
  }
  Json m = baseManifest();
  m["models"] = Json::array({modelEntry(name, server.base(), files)});
  server.set("/v1/releases/stable", signedEnvelope(m));
  return files;
}

}  // namespace tarvinel::testing
