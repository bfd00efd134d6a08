/*
 * Assembles the command tree and runs one command line against it. Execute prepares the
 * application handle first, gives it to rootCommand, and lets the finished tree parse the words
 * and dispatch. Each group's function adds its own commands to the root, and the models group is
 * also passed on to the release commands. If the handle cannot be built, the run ends before a
 * tree exists.
 */
#include "cli/commands.h"

#include <ostream>

#include "cli/hub_commands.h"
#include "cli/model_commands.h"
#include "cli/release_commands.h"
#include "cli/server_commands.h"
#include "cli/system_commands.h"
#include "core/build_info.h"
#include "tui/tui.h"

namespace tarvinel::cli {

std::unique_ptr<Command> rootCommand(const App& app, Streams& streams) {
  auto root = std::make_unique<Command>("tarvinel", "Local model serving for Apple Silicon");
  root->setVersion("tarvinel version " + std::string(buildVersion()));
  root->setLong(
      "Local model serving for Apple Silicon\n\n"
      "With no command, on a terminal, tarvinel opens the dashboard (tarvinel demo previews it offline).");
  // Handlers keep this raw pointer; returning the unique_ptr moves ownership but leaves the
  // Command at the same address.
  Command* self = root.get();
  // Without a subcommand: the dashboard for a person at a terminal, the help for everyone else.
  root->setHandler([self, &app, &streams](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
    if (streams.stdinIsTerminal) return tui::TUI(ctx, app);
    streams.out << self->help();
    return {};
  });
  root->add("demo", "Offline interactive preview with simulated models and server", noArgs(),
            [](const Context& ctx, const std::vector<std::string>&) { return tui::runDemo(ctx); });
  addSystemCommands(*root, app, streams);
  Command& models = addModelCommands(*root, app, streams);
  addReleaseCommands(*root, models, app, streams);
  hfCommand(*root, app, streams);
  addServerCommands(*root, app, streams);
  root->add("__manpage", "", noArgs(),
            [self, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
              streams.out << self->manPage();
              return {};
            })
      .hide();
  return root;
}

Result<void> Execute(const Context& ctx, const std::vector<std::string>& words, Streams& streams) {
  // Declared before root, so it is destroyed after the tree whose handlers refer to it.
  App app;
  if (words.empty() || words[0] != "demo") {
    auto built = New();
    if (!built) return fail(built.error());
    app = std::move(*built);
  }
  auto root = rootCommand(app, streams);
  return root->execute(ctx, words, streams);
}

}  // namespace tarvinel::cli
