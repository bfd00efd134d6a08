// Finding servable models in other tools' caches and registering them without copying.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "home/app.h"
#include "home/config.h"

namespace tarvinel::library {

using EnvGetter = std::function<std::string(std::string_view)>;

// Every recognised model under the models folder and the common cache locations, by path.
// Fails only when the user's home folder cannot be determined.
Result<std::vector<Model>> Discover(const App& app);

// The fixed cache locations after the models folder, in order; the environment is read only
// through getenv.
std::vector<std::string> commonModelRoots(const std::string& home, const EnvGetter& getenv);

// Walks each root down to six levels below it, entering every resolved folder once, skipping
// hidden entries, "blobs" and "node_modules", and not searching inside a recognised model.
// Missing, unreadable and refused folders are passed over. Sorted by path.
std::vector<Model> discoverModels(const std::vector<std::string>& roots);

// The proposed library name for a folder (hub snapshots are named after their repository).
std::string discoveryName(std::string_view path);

// Discover, then register what is new: the number added, or the added models themselves.
Result<int> ImportDiscovered(const App& app);
Result<std::vector<Model>> ImportDiscoveredModels(const App& app);
// Registers found models in one locked edit: folders already registered under any name are
// passed over, and taken names get "-2", "-3", ... suffixes.
Result<std::vector<Model>> registerFound(const App& app, const std::vector<Model>& found);

}  // namespace tarvinel::library
