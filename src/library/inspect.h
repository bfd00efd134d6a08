// What makes a folder servable: a supported config.json, complete safetensors weights, a
// consistent shard index and a tokenizer. The one test used before a folder is registered,
// imported, downloaded into or served.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"
#include "home/config.h"

namespace tarvinel::library {

// Checks the folder (relative paths and links allowed) and returns the model the registry
// stores: the given name or, when empty, the resolved folder's own name; the absolute,
// link-free path; and the model type. Refusals are plain errors naming the reason.
Result<Model> inspectModel(const std::string& path, const std::string& name);

// The supported model type named by a config.json's bytes, or the reason it cannot be served.
Result<std::string> modelConfigType(std::string_view config);

// Checks one safetensors file's structure from its length prefix, its header and the file
// size; tensor data is never read.
Result<void> validateWeights(const std::string& path);

inline constexpr std::size_t kMaxSafetensorsHeader = 64u << 20;

// The non-weight files that travel with the weights.
inline constexpr std::array<std::string_view, 10> sidecarFiles = {
    "config.json",
    "tokenizer.json",
    "tokenizer_config.json",
    "generation_config.json",
    "chat_template.jinja",
    "special_tokens_map.json",
    "preprocessor_config.json",
    "processor_config.json",
    "LICENSE",
    "LICENSE.txt",
};

}  // namespace tarvinel::library
