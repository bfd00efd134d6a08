/*
 * Builds the hf command group, whose handlers pass their arguments to the hub code and print what
 * comes back as JSON or, for a pull, as plain text. Handlers run after hfCommand has returned, so
 * flag values live in shared pointers: parsing fills them through the reference given to flag(),
 * and the handler's copy of the pointer keeps them alive. The handlers hold app, streams and the
 * hf command itself by reference, so these must outlive them.
 */
#include "cli/hub_commands.h"

#include <memory>
#include <ostream>

#include "cli/progress_display.h"
#include "core/json.h"
#include "core/text.h"
#include "hub/hub.h"

namespace tarvinel::cli {

namespace {

struct HubPullFlags {
  std::string name;
  std::string progress;
  double limitMbps = 0;
  int connections = releases::kDefaultConnections;
};

// A token file that is there but cannot be read is no token; say so before the hub may answer
// that the model needs a login.
void warnAboutTokenFile(const App& app, Streams& streams) {
  if (auto problem = hub::hfTokenFileProblem(app)) {
    streams.err << "Could not read the Hugging Face token: " << escapeControls(problem->text()) << "\n";
  }
}

}  // namespace

void hfCommand(Command& root, const App& app, Streams& streams) {
  Command& hf = root.add("hf", "Find and download compatible models from Hugging Face", minArgs(0));
  // Alone, or with a word that names none of its commands, it shows its help.
  hf.setHandler([&hf, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
    streams.out << hf.help();
    return {};
  });

  auto limit = std::make_shared<int>(20);
  hf.add("search QUERY", "Search Hugging Face for models with safetensors weights (JSON)", minArgs(1),
         [&app, &streams, limit](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
           warnAboutTokenFile(app, streams);
           // The words are joined again, so an unquoted hf search qwen 3 works as the one query
           // "qwen 3".
           auto results = hub::HFSearch(ctx, app, join(args, " "), *limit);
           if (!results) return fail(results.error());
           // Starts as an array so that no results print as [] and not as null.
           Json list = Json::array();
           for (const auto& r : *results) list.push_back(hub::toJSON(r));
           return printJSON(streams.out, list);
         })
      .flag("--limit", *limit, "Most results to return (1-100)");

  hf.add("inspect MODEL", "Check whether Tarvinel can run a Hugging Face model (JSON)", exactArgs(1),
         [&app, &streams](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
           warnAboutTokenFile(app, streams);
           auto inspected = hub::HFInspect(ctx, app, args[0]);
           if (!inspected) return fail(inspected.error());
           return printJSON(streams.out, hub::toJSON(inspected->first));
         });

  auto flags = std::make_shared<HubPullFlags>();
  hf.add("pull MODEL", "Download a Hugging Face model, verify it and add it to the library", exactArgs(1),
         [&app, &streams, f = flags](const Context& ctx, const std::vector<std::string>& args) -> Result<void> {
           // Bad flag values end the command here, before the token warning is printed or the hub
           // is asked.
           if (auto s = checkPullFlags(f->limitMbps, f->progress, f->connections); !s) return s;
           warnAboutTokenFile(app, streams);
           PullReporter reporter = pullReporter(streams, f->progress);
           auto s =
               hub::HFPull(ctx, app, args[0], f->name,
                           {.LimitMbps = f->limitMbps, .Progress = reporter.callback, .Connections = f->connections});
           // Runs on failure too, so the terminal line is gone before an error or the closing text
           // appears.
           reporter.finish();
           // With --progress a success also ends here, because the sentence below would break up
           // the JSON lines on standard output.
           if (!s || !f->progress.empty()) return s;
           streams.out << "Downloaded and added to your library.\n";
           // The hint needs the name in the library: --name if given, else the one hfName derives
           // from the repository. A reference that does not parse costs only the hint, as the
           // download has already succeeded.
           if (auto ref = hub::parseHFReference(args[0])) {
             suggestServe(streams, f->progress, f->name.empty() ? hub::hfName(ref->Repository) : f->name);
           }
           return {};
         })
      .flag("--name", flags->name, "Name in the library (default: from the repository)")
      .flag("--progress", flags->progress, "Print progress lines: json")
      .flag("--limit-mbps", flags->limitMbps, "Download limit in megabits/second (0 = unlimited)")
      .flag("--connections", flags->connections, "Files downloaded at once (1-16)");
}

}  // namespace tarvinel::cli
