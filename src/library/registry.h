// The registry of named model folders and the models folder for new downloads, both kept in
// config.json. Registering never copies or downloads; unregistering never deletes files.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "home/app.h"
#include "home/config.h"

namespace tarvinel::library {

// "~" or a leading "~/" as the user's home folder; other paths as they are.
Result<std::string> expandHome(const App& app, const std::string& path);

// Inspects the folder and registers it under the name (or the folder's own name). A name
// already taken by another folder is refused; re-adding the same folder refreshes its entry.
// Returns the model as registered.
Result<Model> AddModel(const App& app, const std::string& path, const std::string& name);
// Every registered model, sorted by name.
Result<std::vector<Model>> Models(const App& app);
// The registered models of a configuration, in name order.
std::vector<Model> modelList(const Config& config);
// Unregisters one name; "model_not_registered" when there is no such entry. Files stay.
Result<void> RemoveModel(const App& app, const std::string& name);

// The effective models folder.
Result<std::string> ModelsDirectory(const App& app);
std::string modelsDirectory(const App& app, const Config& config);
// Validates, creates (0700), resolves and stores a new models folder, under download.lock.
Result<void> SetModelsDirectory(const App& app, const std::string& dir);
// The folder name a model name becomes: every ":" replaced by "-".
std::string modelFolderName(std::string_view name);
// Where a model of that name is downloaded to: its folder name inside the models folder.
// Touches nothing.
std::string modelDestination(const App& app, const Config& config, const std::string& name);

}  // namespace tarvinel::library
