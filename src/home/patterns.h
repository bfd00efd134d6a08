// The name rules shared by the registry, the catalog, releases and the hub client. A name must
// match the whole pattern.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace tarvinel {

// Model names: 1 to 128 ASCII characters, a letter or digit first, then letters, digits, ".",
// "_", ":" or "-".
const RE2& modelNamePattern();
// Hub repositories: owner "/" name, each 1 to 96 characters.
const RE2& repositoryPattern();
// Hub revisions: a branch, tag or commit of 1 to 128 characters.
const RE2& revisionPattern();

bool matches(const RE2& pattern, std::string_view text);

}  // namespace tarvinel
