// The runtime: unpacking a verified archive into a fresh versioned folder, and the update that
// installs it and, unless told not to, replaces this program's own executable.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "home/app.h"
#include "releases/manifest.h"
#include "system/system.h"

namespace tarvinel::releases {

inline constexpr std::int64_t kMaxRuntimeContent = std::int64_t(8) << 30;

// Unpacks a gzip-compressed tar into an existing folder: regular files (0700 when any execute bit
// is set, else 0600) and folders (0700) only, every path inside the folder, at most 8 GiB of file
// content.
Result<void> extractRuntime(const std::string& archive, const std::string& destination);

// Downloads, checks and unpacks the release's runtime into runtimes/<version> (once), then points
// the configuration at it. The caller holds download.lock, so every runtimes/.install-* folder
// found is the leftover of an installation that was killed, and is removed first.
Result<void> installRuntime(const Context& ctx, const App& app, const struct Release& release,
                            const system::System& facts);

// The update command: under download.lock, installs the signed release's runtime and, when
// replace is set and the release's version differs from this build's, replaces the executable.
Result<void> Update(const Context& ctx, const App& app, bool replace);

namespace internal {
// The executable replacement step alone, given the path of the running program. The new build
// must answer --version (10 s) before it replaces anything; one that does not is removed and
// refused with "the downloaded tarvinel does not run: <reason>".
Result<void> replaceExecutable(const Context& ctx, const Artifact& cli, const std::string& executable);
}  // namespace internal

}  // namespace tarvinel::releases
