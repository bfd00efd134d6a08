/*
 * Registers two reporting commands on the root command. The first detects the machine and prints
 * it as text or JSON; the second prints as JSON the state built from the app. Both handlers keep
 * references to app and streams, so these must outlive the command tree.
 */
#include "cli/system_commands.h"

#include <memory>
#include <ostream>

#include "core/json.h"
#include "core/text.h"
#include "home/config.h"
#include "system/system.h"

namespace tarvinel::cli {

void addSystemCommands(Command& root, const App& app, Streams& streams) {
  // Shared with the handler, whose copy keeps the flag's target alive after this function returns.
  auto json = std::make_shared<bool>(false);
  root.add("doctor", "Identify this system and check local serving compatibility", noArgs(),
           [&app, &streams, json](const Context& ctx, const std::vector<std::string>&) -> Result<void> {
             system::System s = system::detect(ctx, app.Home);
             if (auto done = ctx.check(); !done) return done;
             if (*json) return printJSON(streams.out, system::toJSON(s));
             streams.out << strprintf(
                 "System: %s %s %s\nChip: %s\nMemory: %.1f GiB   Free disk: %.1f GiB\nMetal: %t   Rosetta: %t\n", s.OS,
                 s.Version, s.Arch, s.Chip, gib(s.MemoryBytes), gib(s.FreeDiskBytes), s.Metal, s.Rosetta);
             for (const auto& issue : s.Issues) streams.out << issue << '\n';
             streams.out.flush();
             // Checked after printing, so an unsupported machine still shows its facts; --json
             // returns earlier, without this verdict.
             return system::requireMac(s);
           })
      .flag("--json", *json, "Print system facts as JSON");

  root.add("state", "Print the runtime and models folder as JSON", noArgs(),
           [&app, &streams](const Context&, const std::vector<std::string>&) -> Result<void> {
             return printJSON(streams.out, toJSON(State(app)));
           });
}

}  // namespace tarvinel::cli
