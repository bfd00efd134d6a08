/*
 * Turns an Ollama pull request into a pull by the library, and its byte counts into Ollama's
 * progress lines. pullRequest checks the body, then runPull takes the download lock, resolves the
 * name through the hub or the catalog, and runs the transfer with a PullLines turning each report
 * into text. A failure travels back as an Error, which pullStatus maps to an HTTP status by its
 * code. PullThreads holds the threads such work runs on and joins them, at the latest in its
 * destructor.
 */
#include "server/ollama_pull.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "core/text.h"
#include "hub/hub.h"
#include "platform/files.h"
#include "releases/catalog.h"

namespace tarvinel::server::ollama {

Result<PullAsk> pullRequest(const Json& request) {
  if (!request.is_object()) return fail(Error("the request body is not a JSON object"));
  // Only a null "model" falls back to "name". A "model" of another wrong type is judged itself, so
  // {"model":5,"name":"x"} fails although the name is good.
  const Json& model =
      jsonMember(request, "model").is_null() ? jsonMember(request, "name") : jsonMember(request, "model");
  if (!model.is_string() || model.get_ref<const std::string&>().empty()) {
    return fail(Error("model: a model name is required"));
  }
  PullAsk ask{model.get<std::string>()};
  if (const Json& stream = jsonMember(request, "stream"); !stream.is_null()) {
    if (!stream.is_boolean()) return fail(Error("stream: must be true or false"));
    ask.stream = stream.get<bool>();
  }
  return ask;
}

// The short prefix is cut off and the long ones are kept: hf.co/org/repo gives org/repo, while
// huggingface.co/org/repo comes back whole. nullopt sends runPull to the catalog.
std::optional<std::string> hubReference(const std::string& model) {
  if (model.starts_with("hf.co/")) return model.substr(6);
  // The hub's own links, which the reference's parser reads whole (a /tree/ revision too).
  for (std::string_view prefix : {"huggingface.co/", "https://huggingface.co/"}) {
    if (model.starts_with(prefix)) return model;
  }
  return std::nullopt;
}

unsigned pullStatus(const Error& e) {
  const std::string code = errorCode(e);
  if (code == "busy") return 409;
  if (code == "not_in_catalog" || code == "not_found") return 404;
  if (code == "bad_reference" || code == "unsupported_model") return 400;
  if (code == "disk_full") return 507;
  if (code == "network") return 502;
  return 500;
}

// told_ starts at -1, below any count, so that a file with 0 bytes done still gets its first line.
PullLines::PullLines(const releases::ModelRelease& model) : told_(model.Files.size(), -1) {
  for (const auto& f : model.Files) {
    Json head{{"status", "pulling " + f.Name}, {"digest", "sha256:" + f.SHA256}, {"total", f.Size}};
    std::string line = head.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.pop_back();  // the closing brace: "completed" follows
    starts_.push_back(line + ",\"completed\":");
  }
}

// For two files, a first report of {0,0} gives two lines, then {5,0} gives one for the first file,
// and {5,0} again gives an empty string, which runPull does not pass on.
std::string PullLines::lines(const std::vector<std::int64_t>& done) {
  std::string out;
  const std::size_t n = std::min(done.size(), told_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i] <= told_[i]) continue;
    told_[i] = done[i];
    // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
    // room. It writes no terminator, hence the append by pointer pair.
    char digits[24];
    out.append(starts_[i]).append(digits, std::to_chars(digits, digits + sizeof digits, done[i]).ptr).append("}\n");
  }
  return out;
}

namespace {

// The catalog's entry for a name; a repository's form, which the catalog never lists, is shown
// the form this API pulls it by.
Result<releases::ModelRelease> catalogModel(const Context& ctx, const App& app, const std::string& model) {
  auto found = releases::catalogModel(ctx, app, model);
  if (!found && errorCode(found.error()) == "not_in_catalog" && model.find('/') != std::string::npos) {
    return fail(codedf("not_in_catalog",
                       "model %q is not in the signed catalog; for a Hugging Face repository pull hf.co/%s", model,
                       model));
  }
  return found;
}

}  // namespace

Result<void> runPull(const Context& ctx, const App& app, const std::string& model,
                     const std::function<void(std::string)>& progress) {
  // Taken before the name is resolved and held by this local until the return, so the lookup and
  // the transfer both run under it.
  auto lock = platform::lockFile(app.path("download.lock"));
  if (!lock) return fail(lock.error());
  releases::ModelRelease release;
  releases::PullOptions options;
  if (auto reference = hubReference(model)) {
    auto plan = hub::HFPullPlan(ctx, app, *reference, "", options);
    if (!plan) return fail(plan.error());
    // This replaces options whole, so FilesProgress has to be set after it.
    std::tie(release, options) = std::move(*plan);
  } else {
    auto found = catalogModel(ctx, app, model);
    if (!found) return fail(found.error());
    release = std::move(*found);
  }
  PullLines lines(release);
  options.FilesProgress = [&](const std::vector<std::int64_t>& done) {
    if (std::string text = lines.lines(done); !text.empty()) progress(std::move(text));
  };
  return releases::pullRelease(ctx, app, release, options);
}

PullThreads::~PullThreads() {
  // Cancelling comes before the joins, so that work running under a context() child is told to end
  // before it is waited for. mu_ is held throughout the joins, so work must not call start().
  root_.cancel();
  std::lock_guard lock(mu_);
  for (auto& job : jobs_) job->thread.join();
}

void PullThreads::start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  // The threads of pulls that have ended are let go here, as a new one comes.
  jobs_.remove_if([](const std::unique_ptr<Job>& job) {
    if (!job->finished) return false;
    job->thread.join();
    return true;
  });
  auto job = std::make_unique<Job>();
  // The Job sits on the heap, so this pointer stays good when its unique_ptr moves into the list.
  // The Job is destroyed only after its thread is joined.
  Job* raw = job.get();
  job->thread = std::thread([raw, work = std::move(work)] {
    work();
    // Set as the thread's last act, so the join in a later start() hardly waits. An exception
    // leaving work() would end the process before this line.
    raw->finished = true;
  });
  jobs_.push_back(std::move(job));
}

}  // namespace tarvinel::server::ollama
