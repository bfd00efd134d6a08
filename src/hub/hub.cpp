/*
 * Searches Hugging Face and turns a model reference into a release that can be downloaded.
 * HFInspect parses the reference, fetches the repository's description and config.json through
 * hfGet, has judgeRepository choose the files or give a reason against them, and builds the
 * release from the chosen ones. HFPullPlan makes a refusal an error and adds the chosen name and
 * the token, and HFPull carries the plan out under the download lock. Nothing is remembered
 * between calls: token and configuration are read afresh, and each revision is pinned to the sha
 * in the hub's answer.
 */
#include "hub/hub.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "home/config.h"
#include "home/patterns.h"
#include "home/url_policy.h"
#include "library/inspect.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "releases/catalog.h"

namespace tarvinel::hub {

namespace {

using namespace std::chrono_literals;

// Both escapers below leave these characters alone. The ranges are spelled out so that the locale
// has no say.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent(unsigned char c) {
  std::string out = "%";
  appendHex(out, c, 2, true);
  return out;
}

Error badReference() { return coded("bad_reference", "use a Hugging Face model like Qwen/Qwen3-8B, or its link"); }

// Works on a copy and keeps repository, revision, name and title, so a refused model can still be
// shown. The type and size are cleared because they describe only a model that was accepted.
HFModel unsupported(HFModel m, std::string reason) {
  m.Supported = false;
  m.Reason = std::move(reason);
  m.ModelType.clear();
  m.Bytes = 0;
  return m;
}

// Only files at the top of the repository count: "model-00001-of-00002.safetensors" does,
// "model/a.safetensors" does not. "model.safetensors.index.json" has another ending and is let
// through by name in judgeRepository.
bool isWeightFile(const std::string& name) {
  return name.starts_with("model") && name.ends_with(".safetensors") && name.find('/') == std::string::npos;
}

}  // namespace

// One malformed entry fails the whole answer rather than being skipped, since a skipped weight
// file would leave an incomplete model that looks complete.
Result<internal::RepositoryInfo> internal::parseRepositoryInfo(std::string_view text) {
  const Error unreadable("read Hugging Face model information");
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail(unreadable);
  const Json& top = *parsed;
  internal::RepositoryInfo info;
  auto sha = jsonString(top, "sha");
  // The sha becomes part of the download paths, so it must fit the revision pattern, which also
  // refuses an empty one.
  if (!sha || !matches(revisionPattern(), *sha)) return fail(unreadable);
  info.sha = *sha;
  auto gated = top.find("gated");
  // Anything but a missing member, null or false counts as gated, so a string such as "manual"
  // does too.
  info.gated = gated != top.end() && !gated->is_null() && !(gated->is_boolean() && !gated->get<bool>());
  auto siblings = top.find("siblings");
  if (siblings == top.end() || !siblings->is_array()) return fail(unreadable);
  for (const auto& s : *siblings) {
    auto name = s.is_object() ? s.find("rfilename") : s.end();
    if (!s.is_object() || name == s.end() || !name->is_string()) return fail(unreadable);
    internal::RepositoryFile file{name->get<std::string>(), std::nullopt};
    if (auto size = s.find("size"); size != s.end() && size->is_number_integer()) {
      auto bytes = size->get<std::int64_t>();
      // The plain size is only a hint: one out of range is dropped, not an error. An unsigned
      // value too large for int64_t reads as negative and is dropped as well. Zero is kept and
      // marks an empty file.
      if (bytes >= 0 && bytes <= releases::kMaxArtifactSize) file.size = bytes;
    }
    if (auto lfs = s.find("lfs"); lfs != s.end() && !lfs->is_null()) {
      if (!lfs->is_object()) return fail(unreadable);
      auto digest = lfs->find("sha256");
      auto size = lfs->find("size");
      if (digest == lfs->end() || !digest->is_string() || size == lfs->end() || !size->is_number_integer()) {
        return fail(unreadable);
      }
      // Sizes are held to what a download may be before anything is summed or fetched.
      bool inRange = size->is_number_unsigned()
                         ? size->get<std::uint64_t>() >= 1 &&
                               size->get<std::uint64_t>() <= std::uint64_t(releases::kMaxArtifactSize)
                         : size->get<std::int64_t>() >= 1 && size->get<std::int64_t>() <= releases::kMaxArtifactSize;
      if (!inRange) return fail(Error("invalid model size"));
      // The range check comes first, so this signed read cannot wrap.
      file.lfs = internal::RepositoryFile::Lfs{digest->get<std::string>(), size->get<std::int64_t>()};
    }
    info.siblings.push_back(std::move(file));
  }
  return info;
}

// The first failed test sets reason and ends the judging. Callers must look at reason first: files
// and modelType stand only when it is empty.
internal::Verdict internal::judgeRepository(const RepositoryInfo& info, std::string_view config) {
  Verdict v;
  auto type = library::modelConfigType(config);
  if (!type) {
    v.reason = type.error().text();
    return v;
  }
  std::set<std::string> names;
  for (const auto& s : info.siblings) names.insert(s.name);
  // The loop below takes whichever side files it meets and would not notice an absent one, so the
  // two required files are looked up beforehand.
  if (!names.count("tokenizer.json") || !names.count("tokenizer_config.json")) {
    v.reason = "it is missing its tokenizer files";
    return v;
  }
  bool anyWeights = false;
  for (const auto& s : info.siblings) {
    bool weight = isWeightFile(s.name);
    bool side =
        std::find(library::sidecarFiles.begin(), library::sidecarFiles.end(), s.name) != library::sidecarFiles.end();
    if (!weight && !side && s.name != "model.safetensors.index.json") continue;
    // Only weights must bring a published checksum. Side files without one can be hashed from
    // their content in modelRelease.
    if (weight && !s.lfs) {
      v.reason = "its weights have no published checksum";
      return v;
    }
    anyWeights = anyWeights || weight;
    v.files.push_back(s);
  }
  if (!anyWeights) {
    v.reason = "it has no model*.safetensors weights";
    v.files.clear();
    return v;
  }
  // Two entries for one file would be fetched into one partial file at once.
  std::vector<std::string> fileNames;
  for (const auto& f : v.files) fileNames.push_back(f.name);
  if (auto repeated = releases::repeatedFileName(fileNames)) {
    v.reason = strprintf(
        "it lists the file %q more than once (names that differ only in letter case are one file on a Mac)", *repeated);
    v.files.clear();
    return v;
  }
  v.modelType = *type;
  return v;
}

// A slash is escaped too, so the text stays one path segment. A space becomes "%20", because "+"
// stands for itself in a path.
std::string internal::pathEscape(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    if (unreserved(c) || std::string_view("$&+,:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += percent(static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Here "+" means a space, so a real plus sign has to be escaped, unlike in pathEscape.
std::string internal::queryEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (unreserved(c))
      out += c;
    else if (c == ' ')
      out += '+';
    else
      out += percent(static_cast<unsigned char>(c));
  }
  return out;
}

// Takes "owner/name", "owner/name@revision" or a link, with or without its scheme, and reduces
// links to the "@" form before one common check. A link ending in "Qwen/Qwen3-8B/tree/v1" becomes
// "Qwen/Qwen3-8B@v1"; without a revision "main" is used.
Result<Reference> parseHFReference(std::string_view input) {
  std::string text(trimSpace(input));
  bool hadScheme = false;
  if (text.starts_with("https://")) {
    text.erase(0, 8);
    hadScheme = true;
  }
  if (text.starts_with("http://")) {
    text.erase(0, 7);
    hadScheme = true;
  }
  const std::string host = std::string(kPublicHubHost) + "/";
  // A web address of another site is named as such, not taken for a malformed repository id.
  if (hadScheme && !text.starts_with(host)) {
    return fail(Error(std::string("only ") + kPublicHubHost + " links are supported"));
  }
  if (text.starts_with(host)) {
    auto parts = split(text.substr(host.size()), '/');
    if (parts.size() < 2) return fail(Error("that link doesn't point to a model"));
    std::string ref = parts[0] + "/" + parts[1];
    // The revision is the fourth part, hence more than three are needed. Anything after it, such
    // as the file path in a "blob" link, is dropped.
    if (parts.size() > 3 && (parts[2] == "tree" || parts[2] == "blob" || parts[2] == "resolve")) ref += "@" + parts[3];
    text = ref;
  } else if (text.find("://") != std::string::npos) {
    return fail(Error(std::string("only ") + kPublicHubHost + " links are supported"));
  }
  Reference r;
  // A trailing "@" gives an empty revision, which the pattern refuses instead of falling back to
  // "main".
  if (auto at = text.rfind('@'); at != std::string::npos) {
    r.Repository = text.substr(0, at);
    r.Revision = text.substr(at + 1);
  } else {
    r.Repository = text;
    r.Revision = "main";
  }
  // The patterns allow dots after the first character, so "a/b..c" would match. Both values go
  // into URL paths, where ".." is refused separately.
  if (!matches(repositoryPattern(), r.Repository) || r.Repository.find("..") != std::string::npos ||
      !matches(revisionPattern(), r.Revision) || r.Revision.find("..") != std::string::npos) {
    return fail(badReference());
  }
  return r;
}

// Callers append paths that begin with "/", so trailing slashes are removed. The same text names
// the host the token belongs to, in hfGet and in HFPullPlan.
std::string hfBase(const App& app) {
  std::string base = app.HF.empty() ? kPublicHub : app.HF;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

// The token file: $HF_HOME/token, else ~/.cache/huggingface/token; empty when neither applies.
std::string tokenFile(const App& app) {
  // HF_HOME wins even when it holds no token file; the user's own cache is not tried after it.
  std::string home = platform::getEnv("HF_HOME");
  if (!home.empty()) return platform::joinPath(home, "token");
  if (!app.UserHome.empty()) return platform::joinPath(app.UserHome, ".cache", "huggingface", "token");
  return {};
}

// Shared by hfToken and hfTokenFileProblem so that both judge the token file by the same limit.
constexpr std::size_t kMaxTokenFile = 65536;

}  // namespace

// HF_TOKEN comes before the file, and one of blanks only counts as unset. A file that cannot be
// read gives an empty token, not an error, so public models keep working; hfTokenFileProblem
// reports the cause.
Result<std::string> hfToken(const App& app) {
  std::string token(trimSpace(platform::getEnv("HF_TOKEN")));
  if (token.empty()) {
    if (std::string file = tokenFile(app); !file.empty()) {
      if (auto text = platform::readFile(file, kMaxTokenFile)) token = std::string(trimSpace(*text));
    }
  }
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    // Trimming has already removed the line end of a token file. A control character left inside
    // would end up in a request header, where a line break could start another one.
    if (b < 0x20 || b == 0x7f) return fail(Error("the Hugging Face token contains control characters"));
  }
  return token;
}

// Follows the same order as hfToken: a token in the environment makes the file irrelevant, and a
// missing file is the ordinary case of having no token.
std::optional<Error> hfTokenFileProblem(const App& app) {
  if (!trimSpace(platform::getEnv("HF_TOKEN")).empty()) return std::nullopt;
  std::string file = tokenFile(app);
  if (file.empty()) return std::nullopt;
  auto text = platform::readFile(file, kMaxTokenFile);
  if (text || errnoOf(text.error()) == ENOENT) return std::nullopt;
  return text.error();
}

// Fetches a path below the hub's base and returns the body of a 200 answer of at most limit bytes.
// statusOut is written only when an answer arrived, so callers set it beforehand.
Result<std::string> hfGet(const Context& ctx, const App& app, const std::string& path, std::int64_t limit,
                          int* statusOut) {
  auto token = hfToken(app);
  if (!token) return fail(token.error());
  platform::HttpRequest req;
  req.url = hfBase(app) + path;
  if (auto s = validURL(req.url); !s) return fail(s.error());
  req.bearer = *token;
  req.bearerOrigin = hfBase(app);
  req.timeout = 30s;
  req.maxRedirects = 4;
  req.redirectLimitMessage = "too many redirects from Hugging Face";
  // The first URL was checked above; this applies the same policy to the further targets the HTTP
  // client asks about.
  req.checkURL = [](std::string_view target) { return validURL(target); };
  int status = 0;
  std::string body;
  bool tooLarge = false;
  auto response = platform::httpFetch(
      ctx, req,
      [&](const platform::HttpResponse& r) -> Result<void> {
        status = r.status;
        return {};
      },
      [&](std::string_view piece) -> Result<bool> {
        if (status != 200) return false;
        // One byte beyond the limit is let in so that an overrun shows. With a limit of 10 and 8
        // bytes held, a piece of 5 is cut to 3, and the 11 bytes exceed the limit; exactly 10
        // bytes pass.
        auto room = static_cast<std::size_t>(limit + 1) - body.size();
        body.append(piece.substr(0, room));
        if (static_cast<std::int64_t>(body.size()) > limit) {
          tooLarge = true;
          return false;
        }
        return true;
      });
  if (!response) return fail(codedWrap("network", "Hugging Face is unreachable", response.error()));
  // Set before the switch, because HFInspect needs the status of answers that fail here.
  if (statusOut != nullptr) *statusOut = response->status;
  switch (response->status) {
    case 200: break;
    case 401:
    // 401, 403 and 404 share the code "not_found"; a caller that must tell them apart reads
    // statusOut.
    case 403: return fail(coded("not_found", "no such model on Hugging Face, or it is private"));
    case 404: return fail(coded("not_found", "no such model on Hugging Face"));
    default: return fail(codedf("network", "Hugging Face answered HTTP %d", response->status));
  }
  if (tooLarge) return fail(Error("Hugging Face response too large"));
  return body;
}

Json toJSON(const HFSearchResult& r) {
  return Json{{"repository", r.Repository}, {"downloads", r.Downloads}, {"likes", r.Likes}};
}

Result<std::vector<HFSearchResult>> HFSearch(const Context& ctx, const App& app, const std::string& query, int limit) {
  std::string text(trimSpace(query));
  if (text.empty() || text.size() > 200) return fail(Error("enter a model name to search for"));
  // A limit outside 1 to 100 is replaced, not clamped: 500 asks for 20.
  int count = limit >= 1 && limit <= 100 ? limit : 20;
  std::string form = "direction=-1&filter=safetensors&limit=" + std::to_string(count) +
                     "&search=" + internal::queryEscape(text) + "&sort=downloads";
  auto body = hfGet(ctx, app, "/api/models?" + form, 4194304);
  if (!body) return fail(body.error());
  auto parsed = parseJSON(*body);
  if (!parsed) return fail(wrap("read Hugging Face search", parsed.error()));
  if (!parsed->is_array()) return fail(wrap("read Hugging Face search", Error("the answer is not a list of models")));
  std::vector<HFSearchResult> results;
  for (const auto& hit : *parsed) {
    if (!hit.is_object()) return fail(wrap("read Hugging Face search", Error("a hit is not an object")));
    auto id = jsonString(hit, "id");
    if (!id) return fail(wrap("read Hugging Face search", id.error()));
    std::int64_t numbers[2] = {0, 0};
    const char* names[2] = {"downloads", "likes"};
    for (int k = 0; k < 2; ++k) {
      auto it = hit.find(names[k]);
      // A missing or null count stays 0, while any other value that is not an integer fails the
      // whole search.
      if (it == hit.end() || it->is_null()) continue;
      if (!it->is_number_integer() && !it->is_number_unsigned()) {
        return fail(wrap("read Hugging Face search", errorf("%s is not an integer", names[k])));
      }
      numbers[k] = it->get<std::int64_t>();
    }
    // Hits whose id breaks the pattern are left out, since parseHFReference would refuse them. The
    // list may thus be shorter than the count asked for.
    if (matches(repositoryPattern(), *id)) results.push_back({*id, numbers[0], numbers[1]});
  }
  return results;
}

Json toJSON(const HFModel& m) {
  Json j{{"repository", m.Repository}, {"revision", m.Revision}, {"name", m.Name}, {"title", m.Title}};
  if (!m.ModelType.empty()) j["model_type"] = m.ModelType;
  j["bytes"] = m.Bytes;
  j["supported"] = m.Supported;
  if (!m.Reason.empty()) j["reason"] = m.Reason;
  j["installed"] = m.Installed;
  return j;
}

// Makes one half of a model name: "My Model_" becomes "my-model". Letters are lowered, other
// characters outside the allowed set become "-", and punctuation at both ends is trimmed, so the
// result starts with a letter or digit.
std::string hfPart(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == '_';
      out += keep ? l : '-';
      ++i;
    } else {
      out += '-';
      // Steps over the whole UTF-8 character, so it yields a single "-" and not one for each byte.
      i += runeLength(text, i);
    }
  }
  auto first = out.find_first_not_of("-._");
  if (first == std::string::npos) return "model";
  out = out.substr(first, out.find_last_not_of("-._") - first + 1);
  // Two halves of 60 and the "--" between them make at most 122 characters, within the 128 that
  // modelNamePattern allows.
  if (out.size() > 60) out.resize(60);
  return out.empty() ? "model" : out;
}

// "Qwen/Qwen3-8B" becomes "qwen--qwen3-8b". Text without a slash gets "model" as its second half.
std::string hfName(std::string_view repository) {
  auto slash = repository.find('/');
  return hfPart(repository.substr(0, slash)) + "--" +
         hfPart(slash == std::string_view::npos ? std::string_view() : repository.substr(slash + 1));
}

namespace {

// The release of the files the verdict took, at the revision under resolve; those without LFS
// information get their checksum and size from the bytes themselves (config.json's are at hand).
Result<releases::ModelRelease> modelRelease(const Context& ctx, const App& app, const HFModel& m,
                                            const std::vector<internal::RepositoryFile>& files,
                                            const std::string& resolve, const std::string& config, bool checksums) {
  releases::ModelRelease model;
  model.Name = m.Name;
  model.Title = m.Title;
  model.Repository = m.Repository;
  model.Revision = m.Revision;
  model.ModelType = m.ModelType;
  for (const auto& s : files) {
    releases::ModelFile f;
    f.Name = s.name;
    // resolve begins and ends with a slash and hfBase ends without one, so the pieces join without
    // a separator.
    f.URL = hfBase(app) + resolve + internal::pathEscape(s.name);
    if (s.lfs) {
      f.SHA256 = s.lfs->sha256;
      f.Size = s.lfs->size;
    } else {
      std::string bytes;
      if (s.name == "config.json") {
        // Hashes the very bytes that were judged, without a second request.
        bytes = config;
      } else if (!checksums) {
        // An optional without a value compares less than any number, so this one test covers both
        // an absent size and zero.
        if (s.size <= 0) continue;  // empty, or a size the answer does not give: a small side file
        f.Size = s.size;
        // SHA256 stays empty here, since computing it would take a download.
        model.Files.push_back(std::move(f));
        continue;
      } else {
        auto fetched = hfGet(ctx, app, resolve + internal::pathEscape(s.name), 67108864);
        if (!fetched) return fail(fetched.error());
        bytes = std::move(*fetched);
      }
      // Empty files are left out, as they are above when the hub gives their size as zero.
      if (bytes.empty()) continue;
      f.SHA256 = platform::sha256Hex(bytes);
      f.Size = static_cast<std::int64_t>(bytes.size());
    }
    model.Files.push_back(std::move(f));
  }
  return model;
}

}  // namespace

// A model that cannot be run is a successful result with a reason and an empty release. Errors are
// kept for a bad reference, an unusable token, a failed request or an unreadable answer. Without
// checksums, side files are listed by size instead of being fetched.
Result<std::pair<HFModel, releases::ModelRelease>> HFInspect(const Context& ctx, const App& app,
                                                             const std::string& reference, bool checksums) {
  auto ref = parseHFReference(reference);
  if (!ref) return fail(ref.error());
  auto info = hfGet(
      ctx, app, "/api/models/" + ref->Repository + "/revision/" + internal::pathEscape(ref->Revision) + "?blobs=true",
      8388608);
  if (!info) return fail(info.error());
  auto answer = internal::parseRepositoryInfo(*info);
  if (!answer) return fail(answer.error());
  const internal::RepositoryInfo& top = *answer;

  HFModel m;
  m.Repository = ref->Repository;
  // The sha replaces the branch or tag asked for, so all files come from one commit even if "main"
  // moves between two requests.
  m.Revision = top.sha;
  m.Name = hfName(ref->Repository);
  m.Title = ref->Repository.substr(ref->Repository.find('/') + 1);
  // Looks for the derived name only. A configuration that cannot be read does not stop the
  // inspection.
  if (auto config = readConfig(app)) m.Installed = config->Models.count(m.Name) > 0;
  releases::ModelRelease none;
  auto verdict = [&](std::string reason) { return std::make_pair(unsupported(m, std::move(reason)), none); };

  // With the user's token a gated repository is read like any other; the hub still refuses its
  // files until the licence has been accepted.
  const std::string login = "this model needs a Hugging Face login and license acceptance";
  auto token = hfToken(app);
  if (!token) return fail(token.error());
  if (top.gated && token->empty()) return verdict(login);
  const std::string resolve = "/" + ref->Repository + "/resolve/" + m.Revision + "/";
  int configStatus = 0;
  auto config = hfGet(ctx, app, resolve + "config.json", 1048576, &configStatus);
  if (!config) {
    // Must come before the "not_found" test: hfGet gives 401 and 403 that code too, and a gated
    // model would be reported as having no config.json.
    if (top.gated && (configStatus == 401 || configStatus == 403)) return verdict(login);
    if (errorCode(config.error()) == "not_found") return verdict("it has no config.json");
    return fail(config.error());
  }
  auto judged = internal::judgeRepository(top, *config);
  if (!judged.reason.empty()) return verdict(judged.reason);
  // modelRelease copies the type out of m, so it is set before that call.
  m.ModelType = judged.modelType;
  auto model = modelRelease(ctx, app, m, judged.files, resolve, *config, checksums);
  if (!model) return fail(model.error());
  auto bytes = releases::modelBytes(*model);
  if (!bytes) return fail(bytes.error());
  m.Bytes = *bytes;
  m.Supported = true;
  return std::make_pair(m, std::move(*model));
}

Result<std::pair<releases::ModelRelease, releases::PullOptions>> HFPullPlan(const Context& ctx, const App& app,
                                                                            const std::string& reference,
                                                                            const std::string& name,
                                                                            const releases::PullOptions& options) {
  // The bindings below refer into this result, so a new name set on model is part of what is moved
  // out at the end.
  auto inspected = HFInspect(ctx, app, reference);
  if (!inspected) return fail(inspected.error());
  auto& [m, model] = *inspected;
  if (!m.Supported) return fail(codedf("unsupported_model", "Tarvinel can't run %s: %s", m.Repository, m.Reason));
  if (!name.empty()) {
    // Only a name given by the caller is checked; the derived one is built by hfPart to fit the
    // pattern.
    if (!matches(modelNamePattern(), name)) return fail(Error("invalid model name"));
    model.Name = name;
  }
  auto token = hfToken(app);
  if (!token) return fail(token.error());
  // The caller's options stay unchanged; a bearer token or host they already carry is replaced in
  // the copy.
  releases::PullOptions withToken = options;
  withToken.Bearer = *token;
  withToken.BearerHost = hfBase(app);
  return std::pair{std::move(model), std::move(withToken)};
}

Result<void> HFPull(const Context& ctx, const App& app, const std::string& reference, const std::string& name,
                    const releases::PullOptions& options) {
  // Taken before planning and held by this local until the function returns, so it covers both the
  // inspection and the download.
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  auto plan = HFPullPlan(ctx, app, reference, name, options);
  if (!plan) return fail(plan.error());
  return releases::pullRelease(ctx, app, plan->first, plan->second);
}

}  // namespace tarvinel::hub
