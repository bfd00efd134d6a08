/*
 * Decides whether a folder holds a model the runtime can serve, and gives the first reason found
 * when it does not. inspectModel resolves the folder, lets modelConfigType judge config.json, has
 * validateWeights check each weight file's header against the file's size, and then checks the
 * shard index, the tokenizer and the name. The typed JSON readers at the top treat a member of the
 * wrong type as absent, so the rules built on them see a default instead.
 */
#include "library/inspect.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/json.h"
#include "home/patterns.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tarvinel::library {

namespace {

// The pointer refers into the given object and is valid as long as that document lives. A JSON
// null still yields a pointer, so callers that accept null must test for it.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const Json* objectMember(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m && m->is_object() ? m : nullptr;
}

// A member read as a number counts as absent when it has another JSON type.
double number(const Json& object, const char* name, double fallback) {
  const Json* m = member(object, name);
  return m && m->is_number() ? m->get<double>() : fallback;
}

long long truncated(double v) {
  // Converting a double outside the range of long long is undefined. This limit lies just below
  // 2^63, about 9.22e18, so a huge number in config.json is cut to it before the cast.
  constexpr double kLimit = 9.0e18;
  return static_cast<long long>(std::clamp(std::trunc(v), -kLimit, kLimit));
}

bool isTrue(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m && m->is_boolean() && m->get<bool>();
}

// Not the opposite of isTrue: for an absent or non-boolean member both return false, which leaves
// the default in force.
bool isFalse(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m && m->is_boolean() && !m->get<bool>();
}

std::string stringMember(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// "type" when it is a non-empty string, else "rope_type" when it is a string, else the default.
std::string ropeType(const Json* settings, const std::string& fallback) {
  if (settings == nullptr) return fallback;
  if (const Json* t = member(*settings, "type"); t && t->is_string() && !t->get<std::string>().empty()) {
    return t->get<std::string>();
  }
  if (const Json* t = member(*settings, "rope_type"); t && t->is_string()) return t->get<std::string>();
  return fallback;
}

Result<void> gemma4Rules(const Json& top, const Json& settings, const Json* rope) {
  // An absent member passes these tests; hidden_size_per_layer_input, for one, then counts as 256.
  // A null num_global_key_value_heads counts as unset, and any other value is refused.
  if (isTrue(settings, "attention_k_eq_v") || isTrue(settings, "enable_moe_block") ||
      (member(settings, "num_global_key_value_heads") && !member(settings, "num_global_key_value_heads")->is_null()) ||
      number(settings, "hidden_size_per_layer_input", 256) <= 0 || isFalse(settings, "tie_word_embeddings") ||
      isTrue(settings, "rope_traditional")) {
    return fail(Error("this Gemma 4 layout is not supported; the native runtime supports E2B and E4B"));
  }
  double vocab = number(settings, "vocab_size", 262144);
  // The top-level vocabulary size wins over the one in the text settings, which wins over the
  // default. An absent per-layer size then counts as equal to the result.
  vocab = number(top, "vocab_size", vocab);
  long long heads = truncated(number(settings, "num_attention_heads", 8));
  long long kvHeads = truncated(number(settings, "num_key_value_heads", 1));
  // kvHeads is tested before the remainder is taken, so there is no division by zero. 8 heads with
  // 2 key-value heads pass; 8 with 3 leave 2 over and are refused.
  if (number(settings, "vocab_size_per_layer_input", vocab) != vocab || kvHeads < 1 || heads % kvHeads != 0) {
    return fail(Error("unsupported Gemma 4 vocabulary or attention head layout"));
  }
  if (const Json* layers = member(settings, "layer_types"); layers && layers->is_array()) {
    if (static_cast<long long>(layers->size()) != truncated(number(settings, "num_hidden_layers", 35))) {
      return fail(Error("Gemma 4 layer_types does not match num_hidden_layers"));
    }
  }
  const Json* sliding = rope ? objectMember(*rope, "sliding_attention") : nullptr;
  const Json* full = rope ? objectMember(*rope, "full_attention") : nullptr;
  // Each attention kind has its own accepted type, and a missing block passes because its fallback
  // is that type.
  if (ropeType(sliding, "default") != "default" || ropeType(full, "proportional") != "proportional") {
    return fail(Error("unsupported Gemma 4 rope configuration"));
  }
  if (full) {
    if (const Json* factor = member(*full, "factor"); factor && factor->is_number() && factor->get<double>() != 1) {
      return fail(Error("unsupported Gemma 4 rope factor"));
    }
  }
  return {};
}

// Reads a JSON integer that must fit a signed 64-bit value.
bool offsetValue(const Json& v, long long& out) {
  if (v.is_number_integer()) {
    out = v.get<long long>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<long long>(u);
    return true;
  }
  return false;
}

Result<std::vector<std::string>> weightFiles(const std::string& dir) {
  auto entries = platform::listDirectory(dir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.name.ends_with(".safetensors")) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::string> modelConfigType(std::string_view config) {
  auto parsed = parseJSON(config);
  if (!parsed) return fail(parsed.error());
  const Json& top = *parsed;
  if (!top.is_object()) return fail(errorf("json: cannot unmarshal %s into an object", top.type_name()));

  std::string type = stringMember(top, "model_type");
  static const std::string kTypes[] = {"qwen3", "qwen3_moe", "qwen3_5", "qwen3_5_moe", "gemma4", "gemma4_text"};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) {
    return fail(errorf("model type %q is not supported; use Qwen3, Qwen3.5/3.6/3.8, or Gemma 4 E2B/E4B", type));
  }
  const Json* textConfig = objectMember(top, "text_config");
  // With a text_config object, the rope and layer settings are read from there, while the top
  // level still supplies the model type and is asked first for the vocabulary size and
  // quantization_config.
  const Json& settings = textConfig ? *textConfig : top;

  // A checkpoint with a top-level "quantization" member is an MLX checkpoint; its
  // "quantization_config" describes the original and is not checked.
  if (const Json* q = member(top, "quantization"); q == nullptr || q->is_null()) {
    const Json* qc = objectMember(top, "quantization_config");
    if (qc == nullptr) qc = objectMember(settings, "quantization_config");
    std::string method = qc ? stringMember(*qc, "quant_method") : "";
    if (!method.empty() && method != "mxfp4" && method != "mxfp8") {
      return fail(errorf(
          "quantization method %q is not supported by the native runtime; use BF16/FP16 or an MLX checkpoint", method));
    }
  }

  const Json* rope = objectMember(settings, "rope_parameters");
  if (type == "gemma4" || type == "gemma4_text") {
    if (auto s = gemma4Rules(top, settings, rope); !s) return fail(s.error());
    return type;
  }
  if (type == "qwen3" || type == "qwen3_moe") {
    // For these two types an object in rope_scaling replaces rope_parameters; a null or absent one
    // leaves it in place. With {"rope_type": "yarn"} the model is refused below.
    if (const Json* scaling = objectMember(settings, "rope_scaling")) rope = scaling;
  }
  std::string rt = ropeType(rope, "default");
  if (rt != "default" && rt != "linear") {
    return fail(errorf("scaled/exotic rope %q is not supported by the native runtime", rt));
  }
  return type;
}

// Checks the layout without loading tensor data: an 8-byte length n, a JSON header of n bytes,
// then the data region that the header's offsets point into.
Result<void> validateWeights(const std::string& path) {
  auto file = platform::File::openRegular(path);
  if (!file) return fail(file.error());
  auto fileSize = file->size();
  if (!fileSize) return fail(fileSize.error());
  const auto size = static_cast<std::uint64_t>(*fileSize);

  unsigned char prefix[8];
  // Passing this read also shows that the file has at least 8 bytes, which keeps size - 8 below
  // from wrapping round.
  if (!file->readExact(reinterpret_cast<char*>(prefix), 8)) return fail(errorf("incomplete weights: %s", path));
  std::uint64_t n = 0;
  // The length is little-endian, so the last byte goes in first. Hex bytes 10 01 followed by six
  // zeros give (1 << 8) | 0x10 = 272. The smallest JSON object, "{}", takes two bytes, hence the
  // lower bound that follows.
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
  // The bounds are checked before anything of the claimed size is allocated.
  if (n < 2 || n > kMaxSafetensorsHeader || n > size - 8) return fail(errorf("invalid safetensors header: %s", path));

  std::string header(n, '\0');
  if (auto s = file->readExact(header.data(), n); !s) return s;
  auto parsed = parseJSON(header);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(errorf("json: cannot unmarshal %s into an object", parsed->type_name()));

  // For a 1000-byte file with n = 272 this is 720. Offsets count from the start of this region, so
  // [0, 720] fits and [0, 721] is refused.
  const std::uint64_t region = size - 8 - n;
  std::size_t tensors = 0;
  for (const auto& [name, entry] : parsed->items()) {
    if (name == "__metadata__") continue;
    if (!entry.is_object()) return fail(errorf("json: cannot unmarshal %s into tensor %q", entry.type_name(), name));
    const Json* offsets = member(entry, "data_offsets");
    std::vector<long long> values;
    if (offsets && !offsets->is_null()) {
      if (!offsets->is_array())
        return fail(errorf("json: cannot unmarshal %s into data_offsets", offsets->type_name()));
      for (const auto& v : *offsets) {
        long long x = 0;
        if (!offsetValue(v, x)) return fail(errorf("json: cannot unmarshal %s into a data offset", v.dump()));
        values.push_back(x);
      }
    }
    // Absent or null offsets arrive here as an empty list and fail the count. Sign and order are
    // settled before the cast, since a negative value would turn into a huge unsigned one. Equal
    // offsets, meaning an empty tensor, pass.
    if (values.size() != 2 || values[0] < 0 || values[1] < values[0] ||
        static_cast<std::uint64_t>(values[1]) > region) {
      return fail(errorf("incomplete tensor %s in %s", name, path));
    }
    ++tensors;
  }
  if (tensors == 0) return fail(Error("safetensors file contains no tensors"));
  return {};
}

Result<Model> inspectModel(const std::string& path, const std::string& name) {
  auto abs = platform::absolutePath(path);
  if (!abs) return fail(abs.error());
  auto dir = platform::resolveSymlinks(*abs);
  if (!dir) return fail(dir.error());

  auto config = platform::readFile(platform::joinPath(*dir, "config.json"));
  if (!config) return fail(Error("model directory needs config.json"));
  auto type = modelConfigType(*config);
  if (!type) return fail(type.error());

  auto weights = weightFiles(*dir);
  if (!weights) return fail(weights.error());
  if (weights->empty()) return fail(Error("model directory has no safetensors weights"));
  for (const auto& w : *weights) {
    if (auto s = validateWeights(platform::joinPath(*dir, w)); !s) return fail(s.error());
  }

  auto index = platform::readFile(platform::joinPath(*dir, "model.safetensors.index.json"));
  if (index) {
    auto parsed = parseJSON(*index);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail(errorf("json: cannot unmarshal %s into an object", parsed->type_name()));
    if (const Json* map = member(*parsed, "weight_map"); map && !map->is_null()) {
      if (!map->is_object()) return fail(errorf("json: cannot unmarshal %s into weight_map", map->type_name()));
      for (const auto& [tensor, shard] : map->items()) {
        if (!shard.is_string()) return fail(errorf("json: cannot unmarshal %s into a shard name", shard.type_name()));
        const auto& file = shard.get_ref<const std::string&>();
        // ".." and "." name entries of every folder, so they are refused like separators.
        if (!platform::isPlainFileName(file)) return fail(Error("unsafe shard filename"));
        if (!platform::exists(platform::joinPath(*dir, file))) return fail(errorf("missing weight shard %s", file));
      }
    }
  } else if (errnoOf(index.error()) != ENOENT) {
    // The index is optional, as a model in a single weight file needs none, so a missing one is
    // passed over. One that exists but cannot be read is an error.
    return fail(index.error());
  }

  if (!platform::exists(platform::joinPath(*dir, "tokenizer.json"))) {
    return fail(Error("model directory needs tokenizer.json"));
  }
  // The fallback is the resolved folder's name, not that of a link leading to it, and it must pass
  // the same pattern: a folder called "my model" needs an explicit name.
  std::string chosen = name.empty() ? platform::baseName(*dir) : name;
  if (!matches(modelNamePattern(), chosen)) {
    return fail(Error("model name must contain only letters, numbers, dots, underscores, colons or hyphens"));
  }
  return Model{chosen, *dir, *type};
}

}  // namespace tarvinel::library
