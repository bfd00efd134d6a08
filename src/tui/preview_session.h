// The preview's session file: where it lives, its format, and the locked read-modify-write that
// lets previews running at the same time share it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/error.h"
#include "dashboard/ui.h"

namespace tarvinel::tui {

inline constexpr std::size_t kMaxPreviewSession = 1 << 20;

// $TARVINEL_PREVIEW_HOME/session.json, else <user cache folder>/tarvinel-preview/session.json.
Result<std::string> previewSessionPath();
// Unknown keys are ignored; a file that is not a JSON object, or larger than 1 MiB, fails with
// "read preview session: <reason>"; a missing file is no session.
Result<std::optional<dashboard::PreviewSession>> readPreviewSession(const std::string& path);
// Read, change, write under the session's lock, so that changes made at the same time by this
// preview and others all stay: a file that holds no library or settings yet starts from start's,
// the server is ready once running, and keys this program does not know stay as they were.
// Returns the session as written.
Result<dashboard::PreviewSession> changePreviewSession(const std::string& path, const dashboard::PreviewSession& start,
                                                       const std::function<void(dashboard::PreviewSession&)>& change);

}  // namespace tarvinel::tui
