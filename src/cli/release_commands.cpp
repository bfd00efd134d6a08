#include "cli/release_commands.h"

#include <memory>
#include <ostream>

#include "cli/progress_display.h"
#include "core/json.h"
#include "core/text.h"
#include "releases/catalog.h"
#include "releases/runtime.h"

namespace tarvinel::cli {

namespace {

struct PullFlags {
  double limitMbps = 0;
  std::string progress;
};

}  // namespace

void addReleaseCommands(Command& root, Command& models, const App& app, Streams& streams) {
  auto catalogJSON = std::make_shared<bool>(false);
  models
      .add("catalog", "List the built-in model catalog (offline; downloads use the signed release)", noArgs(),
           [&app, &streams, catalogJSON](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             auto report = releases::Catalog(ctx, app);
             if (!report) return fail(report.error());
             if (*catalogJSON) return printJSON(streams.out, releases::toJSON(*report));
             for (const auto& e : report->Models) {
               const char* state = e.Installed ? "installed" : e.TooLarge ? "too large" : "";
               streams.out << strprintf("%-36s %7.2f GiB  %s\n", e.Name, gib(static_cast<std::uint64_t>(e.Bytes)), state);
             }
             return {};
           })
      .flag("--json", *catalogJSON, "Print JSON");

  auto pullFlags = std::make_shared<PullFlags>();
  root.add("pull MODEL", "Explicitly download a catalog model; interrupted downloads resume", exactArgs(1),
           [&app, &streams, f = pullFlags](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
             if (auto s = checkPullFlags(f->limitMbps, f->progress); !s) return s;
             if (f->progress.empty()) {
               streams.out << "Downloading model; interrupted files will be resumed on retry.\n";
               streams.out.flush();
             }
             PullReporter reporter = pullReporter(streams, f->progress);
             auto s = reporter.callback ? releases::PullWithProgress(ctx, app, args[0], f->limitMbps, reporter.callback)
                                        : releases::Pull(ctx, app, args[0], f->limitMbps);
             reporter.finish();
             return s;
           })
      .flag("--limit-mbps", pullFlags->limitMbps, "Download limit in megabits/second (0 = unlimited)")
      .flag("--progress", pullFlags->progress, "Print progress lines: json");

  auto runtimeOnly = std::make_shared<bool>(false);
  root.add("update", "Verify and install the latest runtime and CLI (running server is unchanged)", noArgs(),
           [&app, &streams, runtimeOnly](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             if (auto s = releases::Update(ctx, app, !*runtimeOnly); !s) return s;
             streams.out << "Update installed. Restart serving when you want to use the new runtime.\n";
             return {};
           })
      .flag("--runtime-only", *runtimeOnly,
            "Install the runtime but leave this executable alone (for the Mac app, which updates itself)");
}

}  // namespace tarvinel::cli
