#include "cli/error_report.h"

#include "core/json.h"
#include "core/text.h"

namespace tarvinel::cli {

void WriteErrorJSON(std::ostream& out, const Error& err) {
  Json report{{"error", Json{{"code", errorCode(err)}, {"message", err.text()}}}};
  out << encodeJSON(report, false) << '\n';
  out.flush();
}

void reportError(std::ostream& out, const Error& err, std::string_view errorsSetting) {
  if (errorsSetting == "json") {
    WriteErrorJSON(out, err);
    return;
  }
  // Paths and names in the text may come from files; the terminal sees them escaped. The
  // parser's suggestions come as lines with tabs, which stay.
  out << "tarvinel: " << escapeControls(err.text(), "\n\t") << '\n';
  out.flush();
}

}  // namespace tarvinel::cli
