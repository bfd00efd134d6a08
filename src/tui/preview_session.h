// The preview's session file: where it lives, its format, and the locked read-modify-write that
// lets previews running at the same time share it.
#pragma once

#include <cstddef>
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
// Read, modify, write under the session's lock: the library and settings when library is set,
// the server (ready when running) when server is set; the rest of the file stays, and a file
// that holds no library or settings yet gets these. Returns the session as written.
Result<dashboard::PreviewSession> savePreviewSession(const std::string& path, const dashboard::PreviewSession& session,
                                                     bool library, bool server);

}  // namespace tarvinel::tui
