// The Hugging Face hub client: references and links, bounded requests with coded errors, search,
// inspection of one repository and pulls into the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "home/app.h"
#include "releases/catalog.h"
#include "releases/downloader.h"
#include "releases/manifest.h"

namespace tarvinel::hub {

inline constexpr const char* kPublicHub = "https://huggingface.co";
inline constexpr const char* kPublicHubHost = "huggingface.co";

struct Reference {
  std::string Repository;
  std::string Revision;
};

// A repository id, "id@revision", or a hub link (with /tree/, /blob/ or /resolve/ naming the
// revision).
Result<Reference> parseHFReference(std::string_view text);

std::string hfBase(const App& app);

// GET hfBase + path (30 s, at most four redirects), the body when it is at most limit bytes.
// With the user's token, it goes to the hub's own origin only. status, when given, receives
// the answer's status.
Result<std::string> hfGet(const Context& ctx, const App& app, const std::string& path, std::int64_t limit,
                          int* status = nullptr);

// The user's hub token: HF_TOKEN, else the token file of the hub's own tools ($HF_HOME/token,
// else ~/.cache/huggingface/token), white space around it removed; empty when there is none
// (a missing or unreadable file is no token). A token with control characters is refused.
Result<std::string> hfToken(const App& app);
// Why the token file exists but could not be read (a folder, a FIFO, too large, no permission),
// when HF_TOKEN does not set the token; such a file counts as no token, which people should hear
// about. The reason names the file, never its content.
std::optional<Error> hfTokenFileProblem(const App& app);

struct HFSearchResult {
  std::string Repository;
  std::int64_t Downloads = 0;
  std::int64_t Likes = 0;
};
Json toJSON(const HFSearchResult& r);

Result<std::vector<HFSearchResult>> HFSearch(const Context& ctx, const App& app, const std::string& query, int limit);

struct HFModel {
  std::string Repository, Revision, Name, Title, ModelType;
  std::int64_t Bytes = 0;
  bool Supported = false;
  std::string Reason;
  bool Installed = false;
};
Json toJSON(const HFModel& m);

// The verdict on a repository, and for a supported one the files to download, all at the
// resolved commit. An error means no verdict was reached. Without checksums the files that have
// no LFS information are not fetched: their sizes are the answer's (0 when it gives none) and
// their checksums empty, which is enough for a verdict and a size before any download (a pull
// inspects again, with checksums).
Result<std::pair<HFModel, releases::ModelRelease>> HFInspect(const Context& ctx, const App& app,
                                                             const std::string& reference, bool checksums = true);

std::string hfPart(std::string_view text);
std::string hfName(std::string_view repository);

// What a pull of the reference takes: the files of a supported repository, named name (or,
// when it is empty, from the repository), and the options with the user's hub token for the
// hub's origin. A repository Tarvinel cannot run fails as unsupported_model.
Result<std::pair<releases::ModelRelease, releases::PullOptions>> HFPullPlan(const Context& ctx, const App& app,
                                                                            const std::string& reference,
                                                                            const std::string& name,
                                                                            const releases::PullOptions& options);

// Inspects and, for a supported repository, downloads it into the library under download.lock.
Result<void> HFPull(const Context& ctx, const App& app, const std::string& reference, const std::string& name,
                    const releases::PullOptions& options);

namespace internal {

// The hub's answer about one revision, as inspection reads it. Every member it relies on must
// have its type ("siblings" an array of objects with a string "rfilename", "lfs" an object with
// a string "sha256" and an integer "size"), or the answer fails as "read Hugging Face model
// information"; an LFS size outside 1 ... 2^37 fails as "invalid model size".
struct RepositoryFile {
  struct Lfs {
    std::string sha256;
    std::int64_t size = 0;
  };
  std::string name;
  std::optional<Lfs> lfs;
  // The blob's size as the answer gives it (-1 when it does not), for a size before download.
  std::int64_t size = -1;
};
struct RepositoryInfo {
  std::string sha;
  bool gated = false;
  std::vector<RepositoryFile> siblings;
};
Result<RepositoryInfo> parseRepositoryInfo(std::string_view text);

// What inspection decides from the answer and the repository's config.json alone, with no
// request: the reason it cannot be served (empty when it can), the model type, and the files a
// pull takes, in the answer's order (weights with their LFS checksums; side files without LFS
// information still need theirs from the bytes).
struct Verdict {
  std::string reason;
  std::string modelType;
  std::vector<RepositoryFile> files;
};
Verdict judgeRepository(const RepositoryInfo& info, std::string_view config);

// URL encodings: one path segment, and a form-encoded query value.
std::string pathEscape(std::string_view segment);
std::string queryEscape(std::string_view value);

}  // namespace internal

}  // namespace tarvinel::hub
