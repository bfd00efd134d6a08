// The signed release manifest: the stable runtime, the program's own build and the download
// catalog, verified with the built-in Ed25519 key before anything in it is relied on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "records/release.h"

namespace tarvinel::releases {

// A catalog entry is a plain value the dashboard shares (records/).
using records::ModelFile;
using records::ModelRelease;

// The largest file a release or a hub repository may name: 2^37 bytes (128 GiB).
inline constexpr std::int64_t kMaxArtifactSize = std::int64_t(1) << 37;

struct Artifact {
  std::string URL;
  std::string SHA256;  // 64 lowercase hexadecimal digits
  std::int64_t Size = 0;
};

struct Release {
  std::string Version, OS, Arch, MinMacOS;
  Artifact Runtime;
  Artifact CLI;
  std::vector<ModelRelease> Models;
};

// The total size of the model's files when each lies in 1 ... kMaxArtifactSize and the sum
// fits in 64 bits; otherwise "invalid model size".
Result<std::int64_t> modelBytes(const ModelRelease& m);

// The first file name that the list holds more than once, counting names that differ only in
// ASCII letter case as one (a Mac's disk does); none when every name is its own file.
std::optional<std::string> repeatedFileName(const std::vector<std::string>& names);

Json toJSON(const Artifact& a);
Json toJSON(const ModelFile& f);
Json toJSON(const ModelRelease& m);
Json toJSON(const struct Release& r);
Result<ModelRelease> modelReleaseFromJSON(const Json& j);
Result<struct Release> releaseFromJSON(const Json& j);

inline constexpr std::size_t kMaxReleaseBody = 16u << 20;

// Fetches GET <API>/v1/releases/stable (30 s, no redirects) and verifies it. Transport failures
// are the coded error "network".
Result<struct Release> Release(const Context& ctx, const App& app);

// Checks a signed envelope against a base64 public key and returns its manifest.
Result<struct Release> verifyRelease(std::string_view body, std::string_view key);

}  // namespace tarvinel::releases
