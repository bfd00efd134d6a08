// How much disk each model folder takes. A folder is walked once and its size remembered in the
// home's sizes.json against the folder's stamp (device, inode, modification time), which
// changes whenever a file is added to, removed from or renamed in it; so a library of
// thousands of models costs one stat per folder once its sizes are known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/app.h"

namespace tarvinel::library {

// The bytes of the regular files under each folder, in the order given; nothing for a folder
// that cannot be read (gone, or not a folder). The remembered sizes are written back when any
// changed; a home that cannot be written only costs the walk next time.
std::vector<std::optional<std::int64_t>> folderSizes(const App& app, const std::vector<std::string_view>& folders);
std::vector<std::optional<std::int64_t>> folderSizes(const App& app, const std::vector<std::string>& folders);

}  // namespace tarvinel::library
