// How a failed command reports: one text line, or the JSON error report for scripts.
#pragma once

#include <ostream>

#include "core/error.h"

namespace tarvinel::cli {

// {"error":{"code":"...","message":"..."}} and a newline: the code of the first coded error
// along the chain (or "error") and the error's full text. Write failures are ignored.
void WriteErrorJSON(std::ostream& out, const Error& err);

// The report main writes: the JSON report when errorsSetting is exactly "json", otherwise
// "tarvinel: <text>".
void reportError(std::ostream& out, const Error& err, std::string_view errorsSetting);

}  // namespace tarvinel::cli
