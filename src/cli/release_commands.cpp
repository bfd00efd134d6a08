/*
 * Adds the commands that work with releases: listing the catalog, pulling a model, checking
 * installed models and updating the program. The handlers let the releases code do the work and
 * then print its result, or return its error. verify can do both, printing its report and then
 * failing. The models command must already exist, because catalog is attached to it while pull,
 * verify and update go on the root.
 */
#include "cli/release_commands.h"

#include <memory>
#include <ostream>

#include "cli/progress_display.h"
#include "core/json.h"
#include "core/text.h"
#include "releases/catalog.h"
#include "releases/runtime.h"
#include "releases/verify.h"

namespace tarvinel::cli {

namespace {

// Bad files get a line of their own, and one closing line per model follows them.
void printVerifyReport(std::ostream& out, const releases::VerifyReport& report) {
  // Names and reasons come from files on disk: shown with their control characters escaped.
  auto line = [&out](const std::string& text) { out << escapeControls(text) << "\n"; };
  for (const auto& m : report.Models) {
    int bad = 0;
    for (const auto& f : m.Files) {
      if (f.Status == "ok") continue;
      ++bad;
      // A status outside the three named here is taken as a read failure and shown with its
      // detail.
      std::string what = f.Status == "missing"      ? "missing"
                         : f.Status == "wrong_size" ? strprintf("size %d bytes, expected %d", f.Size, f.ExpectedSize)
                         : f.Status == "checksum_mismatch" ? "checksum mismatch"
                                                           : "unreadable: " + f.Detail;
      line(m.Name + ": " + f.Name + ": " + what);
    }
    // The first case that fits gives the closing line, so a Message replaces the count even when
    // files were bad. With 2 bad files of 5 and no message it ends in "2 of 5 files failed".
    if (m.Status == "unrecorded") {
      line(m.Name + ": no download record (added or imported, not downloaded); nothing to check");
    } else if (!m.Message.empty()) {
      line(m.Name + ": " + m.Message);
    } else if (bad > 0) {
      line(strprintf("%s: %d of %d files failed", m.Name, bad, m.Files.size()));
    } else {
      line(strprintf("%s: ok, %d files, %.2f GiB checked", m.Name, m.Files.size(),
                     gib(static_cast<std::uint64_t>(m.Bytes))));
    }
  }
}

// The values here apply when a flag is not given; an empty progress means no JSON lines were asked
// for.
struct PullFlags {
  double limitMbps = 0;
  std::string progress;
  int connections = releases::kDefaultConnections;
};

// models catalog and pull: the catalog and downloads from it.
void addCatalogAndPull(Command& root, Command& models, const App& app, Streams& streams) {
  auto catalogJSON = std::make_shared<bool>(false);
  models
      .add("catalog", "List the built-in model catalog (offline; downloads use the signed release)", noArgs(),
           [&app, &streams, catalogJSON](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             auto report = releases::Catalog(ctx, app);
             if (!report) return fail(report.error());
             if (*catalogJSON) return printJSON(streams.out, releases::toJSON(*report));
             for (const auto& e : report->Models) {
               // Installed is tested first, so a model that is already on disk is not called too
               // large.
               const char* state = e.Installed ? "installed" : e.TooLarge ? "too large" : "";
               streams.out << strprintf("%-36s %7.2f GiB  %s\n", e.Name, gib(static_cast<std::uint64_t>(e.Bytes)),
                                        state);
             }
             return {};
           })
      .flag("--json", *catalogJSON, "Print JSON");

  auto pullFlags = std::make_shared<PullFlags>();
  root.add("pull MODEL", "Explicitly download a catalog model; interrupted downloads resume", exactArgs(1),
           [&app, &streams, f = pullFlags](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             // Checked before the sentence below, so bad flags end with the error alone.
             if (auto s = checkPullFlags(f->limitMbps, f->progress, f->connections); !s) return s;
             // Left out with --progress, as its JSON lines share standard output. The flush shows
             // the sentence before the long download starts.
             if (f->progress.empty()) {
               streams.out << "Downloading model; interrupted files will be resumed on retry.\n";
               streams.out.flush();
             }
             PullReporter reporter = pullReporter(streams, f->progress);
             auto s = releases::pull(
                 ctx, app, args[0],
                 {.LimitMbps = f->limitMbps, .Progress = reporter.callback, .Connections = f->connections});
             // Needed on failure too, or the error would be printed behind a progress line that is
             // still drawn.
             reporter.finish();
             if (s) suggestServe(streams, f->progress, args[0]);
             return s;
           })
      .flag("--limit-mbps", pullFlags->limitMbps, "Download limit in megabits/second (0 = unlimited)")
      .flag("--progress", pullFlags->progress, "Print progress lines: json")
      .flag("--connections", pullFlags->connections, "Files downloaded at once (1-16)");
}

// verify: installed models against what they were downloaded with.
void addVerify(Command& root, const App& app, Streams& streams) {
  auto verifyJSON = std::make_shared<bool>(false);
  root.add("verify [NAME...]", "Re-check installed models against the sizes and checksums they were downloaded with",
           minArgs(0),
           [&app, &streams, verifyJSON](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             auto report = releases::Verify(ctx, app, args);
             if (!report) return fail(report.error());
             if (*verifyJSON) {
               // A failed write is returned at once and takes the place of the verification
               // result.
               if (auto s = printJSON(streams.out, releases::toJSON(*report)); !s) return s;
             } else {
               printVerifyReport(streams.out, *report);
             }
             // Bad models turn the command into a failure after the report is out, so a script can
             // test the exit status and still read the details: 1 bad model of 3 gives "1 of 3
             // models failed verification".
             if (int failed = report->failed(); failed > 0) {
               return fail(errorf("%d of %d models failed verification", failed, report->Models.size()));
             }
             return {};
           })
      .flag("--json", *verifyJSON, "Print JSON")
      .completeModelNames();
}

}  // namespace

void addReleaseCommands(Command& root, Command& models, const App& app, Streams& streams) {
  addCatalogAndPull(root, models, app, streams);
  addVerify(root, app, streams);
  auto runtimeOnly = std::make_shared<bool>(false);
  root.add("update", "Verify and install the latest runtime and CLI (running server is unchanged)", noArgs(),
           [&app, &streams, runtimeOnly](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             // The flag says what to leave out while Update is told what to include, hence the
             // negation: without --runtime-only it gets true and covers the executable as well.
             if (auto s = releases::Update(ctx, app, !*runtimeOnly); !s) return s;
             streams.out << "Update installed. Restart serving when you want to use the new runtime.\n";
             return {};
           })
      .flag("--runtime-only", *runtimeOnly,
            "Install the runtime but leave this executable alone (for the Mac app, which updates itself)");
}

}  // namespace tarvinel::cli
