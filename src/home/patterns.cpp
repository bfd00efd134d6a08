#include "home/patterns.h"

namespace tarvinel {

// Compiled on first use rather than at start, so commands that never check a name pay nothing.
const RE2& modelNamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$");
  return re;
}

const RE2& repositoryPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}$");
  return re;
}

const RE2& revisionPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return re;
}

bool matches(const RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace tarvinel
