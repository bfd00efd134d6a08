/*
 * Turns the release manifest into JSON and back, and accepts a fetched one only after its
 * signature holds. Release downloads the signed envelope and hands it to verifyRelease, which
 * checks the key, then the signature over the decoded payload, and only then parses that payload
 * and tests its version and platform. The readers build each value locally and stop at the first
 * bad member, so a caller gets a whole manifest or an error, never a half-filled one.
 */
#include "releases/manifest.h"

#include <set>

#include "home/patterns.h"
#include "home/url_policy.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "system/system.h"

namespace tarvinel::releases {

namespace {

using namespace std::chrono_literals;

// A missing or null member reads as 0 without an error. For a model file's size that is caught
// later, since modelBytes refuses anything below 1.
Result<std::int64_t> jsonInt64(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::int64_t{0};
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return fail(errorf("json: cannot unmarshal %s into member %q of type int64", it->dump(), std::string(member)));
}

// Reads the listed string members in order into the targets.
Result<void> readStrings(const Json& j, std::initializer_list<std::pair<const char*, std::string*>> members) {
  // Stops at the first member that fails, with the earlier targets already written; the callers
  // drop the whole object then.
  for (const auto& [name, target] : members) {
    auto v = jsonString(j, name);
    if (!v) return fail(v.error());
    *target = *v;
  }
  return {};
}

Result<Artifact> artifactFromJSON(const Json& j) {
  Artifact a;
  // Null gives an empty artifact rather than an error, which is how releaseFromJSON lets a release
  // omit its runtime or cli.
  if (j.is_null()) return a;
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into an artifact", j.type_name()));
  if (auto s = readStrings(j, {{"url", &a.URL}, {"sha256", &a.SHA256}}); !s) return fail(s.error());
  auto size = jsonInt64(j, "size");
  if (!size) return fail(size.error());
  a.Size = *size;
  return a;
}

// Leaves an empty text out of the object altogether, so the output does not tell an unset member
// from an empty one.
void putOptional(Json& j, const char* name, const std::string& value) {
  if (!value.empty()) j[name] = value;
}

}  // namespace

Result<std::int64_t> modelBytes(const ModelRelease& m) {
  std::int64_t total = 0;
  for (const auto& f : m.Files) {
    // The range is tested before the addition, so a bad size never enters the total. With each
    // size at most 2^37, it takes 2^26 files of that size to reach 2^63 and overflow. A model
    // without files totals 0.
    if (f.Size < 1 || f.Size > kMaxArtifactSize || __builtin_add_overflow(total, f.Size, &total)) {
      return fail(Error("invalid model size"));
    }
  }
  return total;
}

Json toJSON(const Artifact& a) { return Json{{"url", a.URL}, {"sha256", a.SHA256}, {"size", a.Size}}; }

Json toJSON(const ModelFile& f) {
  return Json{{"name", f.Name}, {"url", f.URL}, {"sha256", f.SHA256}, {"size", f.Size}};
}

Json toJSON(const ModelRelease& m) {
  Json j = Json::object();
  putOptional(j, "family", m.Family);
  putOptional(j, "model_type", m.ModelType);
  putOptional(j, "title", m.Title);
  putOptional(j, "description", m.Description);
  putOptional(j, "repository", m.Repository);
  putOptional(j, "revision", m.Revision);
  // The name and the files are written even when empty, unlike the optional texts above.
  j["name"] = m.Name;
  Json files = Json::array();
  for (const auto& f : m.Files) files.push_back(toJSON(f));
  j["files"] = std::move(files);
  return j;
}

// The word struct is needed here and below: the function Release hides the type of the same name
// in this namespace.
Json toJSON(const struct Release& r) {
  Json models = Json::array();
  for (const auto& m : r.Models) models.push_back(toJSON(m));
  return Json{{"version", r.Version},
              {"os", r.OS},
              {"arch", r.Arch},
              {"min_macos", r.MinMacOS},
              {"runtime", toJSON(r.Runtime)},
              {"cli", toJSON(r.CLI)},
              {"models", std::move(models)}};
}

Result<ModelRelease> modelReleaseFromJSON(const Json& j) {
  ModelRelease m;
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into a model release", j.type_name()));
  if (auto s = readStrings(j, {{"family", &m.Family},
                               {"model_type", &m.ModelType},
                               {"title", &m.Title},
                               {"description", &m.Description},
                               {"repository", &m.Repository},
                               {"revision", &m.Revision},
                               {"name", &m.Name}});
      !s) {
    return fail(s.error());
  }
  // Missing or null files leave the list empty; any other value that is not an array is an error.
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(errorf("json: cannot unmarshal %s into member \"files\"", it->type_name()));
    for (const auto& fj : *it) {
      if (!fj.is_object()) return fail(errorf("json: cannot unmarshal %s into a model file", fj.type_name()));
      ModelFile f;
      if (auto s = readStrings(fj, {{"name", &f.Name}, {"url", &f.URL}, {"sha256", &f.SHA256}}); !s) {
        return fail(s.error());
      }
      // Only the type is checked here. The range of the size is left to modelBytes, so a parsed
      // model may still hold a size of 0 or less.
      auto size = jsonInt64(fj, "size");
      if (!size) return fail(size.error());
      f.Size = *size;
      m.Files.push_back(std::move(f));
    }
  }
  return m;
}

Result<struct Release> releaseFromJSON(const Json& j) {
  struct Release r;
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into a release", j.type_name()));
  if (auto s = readStrings(j, {{"version", &r.Version}, {"os", &r.OS}, {"arch", &r.Arch}, {"min_macos", &r.MinMacOS}});
      !s) {
    return fail(s.error());
  }
  // The contains test must come first, because indexing a const object by a member it lacks is
  // undefined. The null passed instead becomes an empty artifact.
  auto runtime = artifactFromJSON(j.contains("runtime") ? j["runtime"] : Json());
  if (!runtime) return fail(runtime.error());
  auto cli = artifactFromJSON(j.contains("cli") ? j["cli"] : Json());
  if (!cli) return fail(cli.error());
  r.Runtime = *runtime;
  r.CLI = *cli;
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(errorf("json: cannot unmarshal %s into member \"models\"", it->type_name()));
    for (const auto& mj : *it) {
      // One malformed model fails the whole release; none is skipped.
      auto m = modelReleaseFromJSON(mj);
      if (!m) return fail(m.error());
      r.Models.push_back(std::move(*m));
    }
  }
  return r;
}

Result<struct Release> verifyRelease(std::string_view body, std::string_view key) {
  auto publicKey = platform::base64Decode(key);
  // An Ed25519 public key is exactly 32 bytes. Checking it first means that a build without a
  // usable key reports that, whatever the body holds.
  if (!publicKey || publicKey->size() != 32) {
    return fail(Error("this CLI has no valid release verification key; install an official signed release"));
  }
  auto envelope = parseJSON(body);
  if (!envelope) return fail(envelope.error());
  if (!envelope->is_object())
    return fail(errorf("json: cannot unmarshal %s into a signed release", envelope->type_name()));
  auto payloadText = jsonString(*envelope, "payload");
  if (!payloadText) return fail(payloadText.error());
  auto signatureText = jsonString(*envelope, "signature");
  if (!signatureText) return fail(signatureText.error());

  // The signature covers these decoded bytes, not their base64 text or the envelope around them.
  // The same bytes are parsed below, so spacing and member order need no agreed form.
  auto payload = platform::base64Decode(*payloadText);
  if (!payload) return fail(payload.error());
  auto signature = platform::base64Decode(*signatureText);
  // A signature that is not base64 gives the same error as one that does not match. The test for
  // it must stay on the left, since the right side dereferences it.
  if (!signature || !platform::ed25519Verify(*publicKey, *payload, *signature)) {
    return fail(Error("release signature verification failed"));
  }
  auto manifest = parseJSON(*payload);
  if (!manifest) return fail(manifest.error());
  auto release = releaseFromJSON(*manifest);
  if (!release) return fail(release.error());
  // A valid signature is not enough: the version must also fit the model name pattern and hold no
  // colon, and the build must be for this platform. The last test compares the manifest's own
  // minimum macOS with 15.0, not the version of the Mac it runs on.
  if (!matches(modelNamePattern(), release->Version) || release->Version.find(':') != std::string::npos ||
      release->OS != "darwin" || release->Arch != "arm64" || !system::versionAtLeast(release->MinMacOS, "15.0")) {
    return fail(Error("unsupported release manifest"));
  }
  return release;
}

Result<struct Release> Release(const Context& ctx, const App& app) {
  platform::HttpRequest req;
  std::string base = app.API;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes are gone by now, so a base ending in one or more of them still gives a
  // single slash before v1.
  req.url = base + "/v1/releases/stable";
  req.timeout = 30s;
  req.maxRedirects = -1;
  // Nothing past the cap is read, so an oversized body fails as truncated JSON.
  auto answer = platform::httpRead(ctx, req, kMaxReleaseBody);
  if (!answer) return fail(codedWrap("network", "release service unavailable", answer.error()));
  const auto& [response, body] = *answer;
  // An answer with another status is a plain error without the "network" code, which is kept for
  // requests that got no answer.
  if (response.status != 200) return fail(errorf("release service returned HTTP %d", response.status));
  return verifyRelease(body, app.PublicKey);
}

std::optional<std::string> repeatedFileName(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& name : names) {
    // Folds a copy, so that the name is returned as the list spells it: for "A.bin", "b.bin",
    // "a.BIN" the result is "a.BIN", the later of the two.
    std::string folded = name;
    for (char& c : folded) {
      // Only A to Z change, whatever the locale; the bytes of other UTF-8 letters stay as they
      // are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!seen.insert(folded).second) return name;
  }
  return std::nullopt;
}

}  // namespace tarvinel::releases
