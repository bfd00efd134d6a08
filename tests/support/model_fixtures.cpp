/*
 * Writes model folders whose weights have real headers but empty data. writeModelFolder writes the
 * config and tokenizer files, then one safetensors file or several with an index, each through
 * safetensorsHeader and writeSafetensors.
 */
#include "model_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/format.h"
#include "test_support.h"

namespace tarvinel::testing {

std::string safetensorsHeader(const std::vector<Tensor>& tensors) {
  Json h = Json::object();
  h["__metadata__"] = Json{{"format", "pt"}};
  for (const auto& t : tensors) {
    // F16 takes two bytes an element, so a tensor from 0 to 64 has the shape [32].
    h[t.name] = Json{{"dtype", "F16"},
                     {"shape", Json::array({(t.end - t.begin) / 2})},
                     {"data_offsets", Json::array({t.begin, t.end})}};
  }
  return encodeJSON(h, false);
}

void writeSafetensors(const std::string& path, const std::string& header, std::uint64_t dataBytes,
                      std::int64_t lengthOverride) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path);
  // Any override from 0 up replaces only the stored length; the header text and the file's size
  // still follow the real header.
  std::uint64_t n = lengthOverride >= 0 ? static_cast<std::uint64_t>(lengthOverride) : header.size();
  unsigned char prefix[8];
  // Lowest byte first: a length of 300 is stored as 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(n >> (8 * i));
  // The steps stop at the first failure. Extending the file with ftruncate leaves a hole that
  // reads as zeros.
  bool ok = ::write(fd, prefix, 8) == 8 &&
            ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
            ::ftruncate(fd, static_cast<off_t>(8 + header.size() + dataBytes)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("write " + path);
}

std::string writeModelFolder(const std::string& dir, const ModelFolder& spec) {
  Json config{{"model_type", spec.type}, {"hidden_size", 1024}};
  // Merged last, so a test can also replace model_type or hidden_size.
  for (const auto& [k, v] : spec.extraConfig.items()) config[k] = v;
  writeFile(dir + "/config.json", encodeJSON(config));
  if (spec.tokenizer) writeFile(dir + "/tokenizer.json", "{\"version\": \"1.0\"}");
  writeFile(dir + "/tokenizer_config.json", "{}");
  auto weights = [&](const std::string& name, int k) {
    writeSafetensors(dir + "/" + name,
                     safetensorsHeader({{strprintf("model.layers.%d.weight", k), 0, spec.bytesPerShard}}),
                     spec.bytesPerShard);
  };
  // A count of 1 or less gives the single file with layer 0 and no index.
  if (spec.shards <= 1) {
    weights("model.safetensors", 0);
    return dir;
  }
  Json map = Json::object();
  // Shards count from 1: with two, model-00001-of-00002.safetensors holds model.layers.1.weight.
  for (int k = 1; k <= spec.shards; ++k) {
    std::string name = strprintf("model-%05d-of-%05d.safetensors", k, spec.shards);
    weights(name, k);
    map[strprintf("model.layers.%d.weight", k)] = name;
  }
  // total_size counts tensor data without headers: two shards of 64 bytes give 128.
  writeFile(
      dir + "/model.safetensors.index.json",
      encodeJSON(Json{{"metadata", Json{{"total_size", spec.bytesPerShard * spec.shards}}}, {"weight_map", map}}));
  return dir;
}

}  // namespace tarvinel::testing
