// Builders for model folders and safetensors files, shared by every test that needs weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace tarvinel::testing {

struct Tensor {
  std::string name;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// A header naming the tensors (each "F16" with a one-element shape) and a "__metadata__" entry.
std::string safetensorsHeader(const std::vector<Tensor>& tensors);
// Writes the 8-byte little-endian length, the header text as given and a data region of
// dataBytes (a sparse hole, so large files cost nothing). lengthOverride replaces the length.
void writeSafetensors(const std::string& path, const std::string& header, std::uint64_t dataBytes,
                      std::int64_t lengthOverride = -1);

struct ModelFolder {
  std::string type = "qwen3";
  Json extraConfig = Json::object();  // members merged into config.json
  int shards = 1;                     // more than one writes model-0000k-of-0000n and an index
  bool tokenizer = true;
  std::uint64_t bytesPerShard = 64;
};

// Writes a servable (unless told otherwise) model folder at dir and returns dir.
std::string writeModelFolder(const std::string& dir, const ModelFolder& spec = {});

}  // namespace tarvinel::testing
