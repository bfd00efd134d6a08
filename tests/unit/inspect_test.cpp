/*
 * Feeds configurations, weight files and whole model folders to modelConfigType, validateWeights
 * and inspectModel, and checks what each accepts and how it words a refusal. Most tests walk a
 * table of inputs and wanted results, where a single changed value separates acceptance from
 * refusal. File cases are built in a TempDir from a folder or header that passes, so the one thing
 * broken in it explains the refusal. Messages are mostly compared in full, with the temporary path
 * filled in at run time, so rewording an error in the library fails these tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "library/inspect.h"
#include "model_fixtures.h"
#include "platform/files.h"
#include "test_support.h"

namespace tarvinel::library {
namespace {

using testing::TempDir;

// Wanted refusal texts that several table rows share. They must equal the library's messages
// character for character, because the loop compares whole strings.
const std::string kGemmaLayout = "this Gemma 4 layout is not supported; the native runtime supports E2B and E4B";
const std::string kGemmaHeads = "unsupported Gemma 4 vocabulary or attention head layout";
const std::string kGemmaLayers = "Gemma 4 layer_types does not match num_hidden_layers";
const std::string kGemmaRope = "unsupported Gemma 4 rope configuration";
const std::string kGemmaFactor = "unsupported Gemma 4 rope factor";

// The caller passes the type already quoted and escaped, since the message shows it in JSON form:
// a type of a"b has to appear with its inner quote behind a backslash. A missing type and one that
// is not a string both appear as an empty pair of quotes.
std::string unsupportedType(const std::string& quoted) {
  return "model type " + quoted + " is not supported; use Qwen3, Qwen3.5/3.6/3.8, or Gemma 4 E2B/E4B";
}

// A wanted text that starts with '!' means refusal, and the rest is the exact message; otherwise
// it is the type that must be returned. Rows come in near pairs to pin the JSON type as well as
// the value: attention_k_eq_v refuses as true but not as the string "true", and
// num_global_key_value_heads refuses as 0 but not as null.
TEST(ModelConfigType, AcceptsAndRefusesByRule) {
  // The head-count rows fit fractions being cut to whole numbers: 0.9 is refused just as 0 is,
  // while 2.5 passes with 8 attention heads as 2 would, and 3 is refused because it does not
  // divide 8. The last rows break two rules at once, so they fix the order of the checks:
  // quantization comes before the Gemma layout, and the layout before the heads.
  const std::pair<std::string, std::string> cases[] = {
      // The six accepted types, and what is not one of them.
      {R"({"model_type":"qwen3"})", "qwen3"},
      {R"({"model_type":"qwen3_moe"})", "qwen3_moe"},
      {R"({"model_type":"qwen3_5"})", "qwen3_5"},
      {R"({"model_type":"qwen3_5_moe"})", "qwen3_5_moe"},
      {R"({"model_type":"gemma4"})", "gemma4"},
      {R"({"model_type":"gemma4_text"})", "gemma4_text"},
      {R"({"model_type":"Qwen3"})", "!" + unsupportedType("\"Qwen3\"")},
      {R"({"model_type":"llama"})", "!" + unsupportedType("\"llama\"")},
      {R"({"hidden_size":1})", "!" + unsupportedType("\"\"")},
      {R"({"model_type":3})", "!" + unsupportedType("\"\"")},
      {R"({"model_type":"a\"b"})", "!" + unsupportedType("\"a\\\"b\"")},
      {R"([1])", "!json: cannot unmarshal array into an object"},
      // Quantization: only mxfp4/mxfp8 methods, unless the top level has "quantization".
      {R"({"model_type":"qwen3","quantization_config":{"quant_method":"awq"}})",
       "!quantization method \"awq\" is not supported by the native runtime; use BF16/FP16 or an MLX checkpoint"},
      {R"({"model_type":"qwen3","text_config":{"quantization_config":{"quant_method":"gptq"}}})",
       "!quantization method \"gptq\" is not supported by the native runtime; use BF16/FP16 or an MLX checkpoint"},
      {R"({"model_type":"qwen3","quantization_config":{"quant_method":"mxfp4"}})", "qwen3"},
      {R"({"model_type":"qwen3","quantization_config":{"quant_method":"mxfp8"}})", "qwen3"},
      {R"({"model_type":"qwen3","quantization_config":{"quant_method":""}})", "qwen3"},
      {R"({"model_type":"qwen3","quantization_config":{"bits":4}})", "qwen3"},
      {R"({"model_type":"qwen3","quantization":{"bits":4},"quantization_config":{"quant_method":"awq"}})", "qwen3"},
      {R"({"model_type":"qwen3","quantization":null,"quantization_config":{"quant_method":"awq"}})",
       "!quantization method \"awq\" is not supported by the native runtime; use BF16/FP16 or an MLX checkpoint"},
      // Qwen rope: rope_scaling overrides only for qwen3 and qwen3_moe.
      {R"({"model_type":"qwen3","rope_scaling":{"type":"yarn","factor":4}})",
       "!scaled/exotic rope \"yarn\" is not supported by the native runtime"},
      {R"({"model_type":"qwen3_moe","rope_scaling":{"rope_type":"dynamic"}})",
       "!scaled/exotic rope \"dynamic\" is not supported by the native runtime"},
      {R"({"model_type":"qwen3","rope_scaling":{"type":"linear"}})", "qwen3"},
      {R"({"model_type":"qwen3","rope_scaling":{"type":"","rope_type":"default"}})", "qwen3"},
      {R"({"model_type":"qwen3","rope_scaling":{"rope_type":""}})",
       "!scaled/exotic rope \"\" is not supported by the native runtime"},
      {R"({"model_type":"qwen3_5","rope_scaling":{"type":"yarn"}})", "qwen3_5"},
      {R"({"model_type":"qwen3_5","rope_parameters":{"rope_type":"yarn"}})",
       "!scaled/exotic rope \"yarn\" is not supported by the native runtime"},
      {R"({"model_type":"qwen3_5_moe","text_config":{"rope_parameters":{"rope_type":"mrope"}}})",
       "!scaled/exotic rope \"mrope\" is not supported by the native runtime"},
      // Gemma 4, rule 1: layouts other than E2B and E4B.
      {R"({"model_type":"gemma4","attention_k_eq_v":true})", "!" + kGemmaLayout},
      {R"({"model_type":"gemma4","attention_k_eq_v":"true"})", "gemma4"},
      {R"({"model_type":"gemma4","enable_moe_block":true})", "!" + kGemmaLayout},
      {R"({"model_type":"gemma4","num_global_key_value_heads":0})", "!" + kGemmaLayout},
      {R"({"model_type":"gemma4","num_global_key_value_heads":null})", "gemma4"},
      {R"({"model_type":"gemma4","hidden_size_per_layer_input":0})", "!" + kGemmaLayout},
      {R"({"model_type":"gemma4","hidden_size_per_layer_input":"0"})", "gemma4"},
      {R"({"model_type":"gemma4","tie_word_embeddings":false})", "!" + kGemmaLayout},
      {R"({"model_type":"gemma4","tie_word_embeddings":0})", "gemma4"},
      {R"({"model_type":"gemma4_text","rope_traditional":true})", "!" + kGemmaLayout},
      // Rule 2: vocabulary and heads; a top-level vocab_size overrides text_config's.
      {R"({"model_type":"gemma4","vocab_size_per_layer_input":1000})", "!" + kGemmaHeads},
      {R"({"model_type":"gemma4","vocab_size":1000,"vocab_size_per_layer_input":1000})", "gemma4"},
      {R"({"model_type":"gemma4","vocab_size":1000,"text_config":{"vocab_size_per_layer_input":1000}})", "gemma4"},
      {R"({"model_type":"gemma4","vocab_size":5,"text_config":{"vocab_size":1000,"vocab_size_per_layer_input":1000}})",
       "!" + kGemmaHeads},
      {R"({"model_type":"gemma4","num_key_value_heads":0})", "!" + kGemmaHeads},
      {R"({"model_type":"gemma4","num_key_value_heads":0.9})", "!" + kGemmaHeads},
      {R"({"model_type":"gemma4","num_attention_heads":8,"num_key_value_heads":3})", "!" + kGemmaHeads},
      {R"({"model_type":"gemma4","num_attention_heads":8,"num_key_value_heads":2.5})", "gemma4"},
      // Rule 3: layer_types against num_hidden_layers (default 35).
      {R"({"model_type":"gemma4","layer_types":["a","b"]})", "!" + kGemmaLayers},
      {R"({"model_type":"gemma4","layer_types":["a","b"],"num_hidden_layers":2})", "gemma4"},
      {R"({"model_type":"gemma4","layer_types":"ab","num_hidden_layers":2})", "gemma4"},
      // Rules 4 and 5: rope types and factor; missing settings take the defaults.
      {R"({"model_type":"gemma4","rope_parameters":{"sliding_attention":{"rope_type":"linear"}}})", "!" + kGemmaRope},
      {R"({"model_type":"gemma4","rope_parameters":{"full_attention":{"rope_type":"default"}}})", "!" + kGemmaRope},
      {R"({"model_type":"gemma4","rope_parameters":{"sliding_attention":{"rope_type":"default"},
          "full_attention":{"rope_type":"proportional","factor":8}}})",
       "!" + kGemmaFactor},
      {R"({"model_type":"gemma4","rope_parameters":{"full_attention":{"factor":1.0}}})", "gemma4"},
      {R"({"model_type":"gemma4","rope_parameters":{"full_attention":{"factor":"8"}}})", "gemma4"},
      {R"({"model_type":"gemma4","text_config":{"rope_parameters":{"full_attention":{"type":"yarn"}}}})",
       "!" + kGemmaRope},
      // The first failing rule decides.
      {R"({"model_type":"gemma4","enable_moe_block":true,"num_key_value_heads":0})", "!" + kGemmaLayout},
      {R"({"model_type":"gemma4","quantization_config":{"quant_method":"awq"},"enable_moe_block":true})",
       "!quantization method \"awq\" is not supported by the native runtime; use BF16/FP16 or an MLX checkpoint"},
  };
  // The configuration is streamed into most of the checks, because the rows share one loop and a
  // failure would not otherwise tell which of them it was.
  for (const auto& [config, want] : cases) {
    auto got = modelConfigType(config);
    if (want[0] == '!') {
      // ASSERT leaves the test here if the configuration was accepted, so error() on the next line
      // is read only from a refusal.
      ASSERT_FALSE(got) << config;
      EXPECT_EQ(got.error().text(), want.substr(1)) << config;
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(got) << config << ": " << got.error().text();
      EXPECT_EQ(*got, want);
    }
  }
  // Text that is not JSON at all. Only the start of the message is compared, since rfind with
  // position 0 matches nowhere but at the front and what follows is left open.
  auto garbage = modelConfigType("{");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text().rfind("parse error", 0), 0u);
}

// Varies the header text, the number of data bytes and the stored header length separately. A
// refusal about the length names the file, and one about offsets names the tensor too.
TEST(ValidateWeights, HeaderBoundsAndOffsets) {
  TempDir tmp;
  // The two numbers are the start and end of the tensor's data, so 100 data bytes are just enough
  // and 99 are one too few. In the same notation {"b", 10, 10} is an empty tensor at the very end
  // of 10 bytes, which is valid.
  const std::string one = testing::safetensorsHeader({{"w", 0, 100}});
  // The length field also takes -2, which the loop turns into a stored length of 2^64 - 2. The
  // other bad lengths are too small to hold the header, larger than the file, or, in the last row,
  // a single byte more than the file has after its length field.
  struct Case {
    std::string header;
    std::uint64_t data;
    std::int64_t length;  // -1: the header's own length
    std::string want;     // empty: valid; "%s" stands for the path
  } cases[] = {
      {one, 100, -1, ""},
      {one, 99, -1, "incomplete tensor w in %s"},
      {testing::safetensorsHeader({{"a", 0, 10}, {"b", 10, 10}}), 10, -1, ""},
      {R"({"w":{"data_offsets":[5,4]}})", 10, -1, "incomplete tensor w in %s"},
      {R"({"w":{"data_offsets":[-1,4]}})", 10, -1, "incomplete tensor w in %s"},
      {R"({"w":{"data_offsets":[0]}})", 10, -1, "incomplete tensor w in %s"},
      {R"({"w":{"data_offsets":[0,1,2]}})", 10, -1, "incomplete tensor w in %s"},
      {R"({"w":{"dtype":"F16"}})", 10, -1, "incomplete tensor w in %s"},
      {R"({"__metadata__":{"format":"pt"}})", 10, -1, "safetensors file contains no tensors"},
      {R"({})", 10, -1, "safetensors file contains no tensors"},
      {one, 100, 0, "invalid safetensors header: %s"},
      {one, 100, 1, "invalid safetensors header: %s"},
      {one, 100, 67108865, "invalid safetensors header: %s"},
      {one, 100, std::int64_t(1) << 62, "invalid safetensors header: %s"},
      {one, 100, -2, "invalid safetensors header: %s"},  // 2^64 - 2 as unsigned
      {one, 0, static_cast<std::int64_t>(one.size()) + 1, "invalid safetensors header: %s"},
  };
  for (const auto& c : cases) {
    std::string path = tmp / "w.safetensors";
    // For -2 the file is first written with its true length, and the length field is overwritten
    // afterwards.
    testing::writeSafetensors(path, c.header, c.data, c.length == -2 ? -1 : c.length);
    if (c.length == -2) {  // all bits set but the lowest: a length near 2^64
      // Mode "r+b" updates the file in place; "wb" would truncate it and lose the header and data
      // behind the length field.
      std::FILE* f = std::fopen(path.c_str(), "r+b");
      // The format stores the length as eight little-endian bytes, so the low byte 0xfe comes
      // first. This value catches a bounds check that wraps around: 2^64 - 2 plus the 8 bytes of
      // the field is 6 in 64-bit arithmetic, which would seem to fit in the file.
      unsigned char big[8] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      std::fwrite(big, 1, 8, f);
      std::fclose(f);
    }
    auto s = validateWeights(path);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.header << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.header;
      std::string want = c.want;
      // The path exists only once the TempDir does, so it is put in here. Wanted texts without the
      // placeholder stay as they are.
      if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
      EXPECT_EQ(s.error().text(), want) << c.header;
    }
  }
  // Short files and non-object headers.
  testing::writeFile(tmp / "short.safetensors", "1234567");
  // Seven bytes cannot hold even the eight-byte length field, which gives a message of its own.
  // The / binds tighter than the +, so the path is joined before it is appended to the text.
  EXPECT_EQ(validateWeights(tmp / "short.safetensors").error().text(),
            "incomplete weights: " + tmp / "short.safetensors");
  // The header is valid JSON with a correct length, so only its being an array can cause the
  // refusal.
  testing::writeSafetensors(tmp / "arr.safetensors", "[1,2]", 0);
  EXPECT_FALSE(validateWeights(tmp / "arr.safetensors"));
  // Cut to a whole number, 1.5 would fit easily in the 4 data bytes, so this fails only if
  // fractional offsets are refused as such.
  testing::writeSafetensors(tmp / "float.safetensors", R"({"w":{"data_offsets":[0,1.5]}})", 4);
  EXPECT_FALSE(validateWeights(tmp / "float.safetensors"));
}

// Tests both sides of the limit: a header of exactly kMaxSafetensorsHeader bytes passes, and one
// byte more is refused.
TEST(ValidateWeights, LargestHeaderIsAcceptedOnALongEnoughFile) {
  TempDir tmp;
  std::string header = testing::safetensorsHeader({{"w", 0, 8}});
  // Padding changes the length without touching the tensor, so the two files differ only in header
  // size.
  header.resize(kMaxSafetensorsHeader, ' ');  // JSON allows trailing white space
  testing::writeSafetensors(tmp / "big.safetensors", header, 8);
  EXPECT_TRUE(validateWeights(tmp / "big.safetensors"));
  // The file is rewritten in full with its 8 data bytes, so the refusal comes from the limit and
  // not from a file that is too short.
  header.push_back(' ');
  testing::writeSafetensors(tmp / "big.safetensors", header, 8);
  EXPECT_FALSE(validateWeights(tmp / "big.safetensors"));
}

// The link has a different name from its target, which shows that both the default name and the
// stored path come from the resolved folder. A name given by the caller replaces the default.
TEST(InspectModel, AcceptsAServableFolderThroughALink) {
  TempDir tmp;
  testing::writeModelFolder(tmp / "store/Qwen3-8B", {.shards = 3});
  std::filesystem::create_directory_symlink(tmp / "store/Qwen3-8B", tmp / "link");
  auto m = inspectModel(tmp / "link", "");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Name, "Qwen3-8B");
  EXPECT_EQ(m->Path, tmp / "store/Qwen3-8B");
  EXPECT_EQ(m->Type, "qwen3");
  auto named = inspectModel(tmp / "link", "qwen3:8b");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name, "qwen3:8b");
}

// Breaks a servable folder and inspects it: the refusal's text, and the wanted one with "%d"
// standing for the folder.
std::pair<std::string, std::string> refusal(const std::function<void(const std::string&)>& breakIt, std::string want) {
  // Each call gets a new folder, so the damage done by one case cannot carry over into the next.
  TempDir tmp;
  std::string dir = testing::writeModelFolder(tmp / "model");
  breakIt(dir);
  auto m = inspectModel(dir, "");
  if (auto p = want.find("%d"); p != std::string::npos) want.replace(p, 2, dir);
  // An accepted folder comes back as the text "accepted", which matches none of the wanted
  // messages, so the caller's comparison fails and shows what happened.
  return {m ? std::string("accepted") : m.error().text(), want};
}

// Checks which refusal wins as well as its wording. The llama case also removes tokenizer.json,
// yet the model type must be reported, so the configuration is judged before the tokenizer is
// looked for.
TEST(InspectModel, RefusesInTheAlgorithmsOrder) {
  using Break = std::function<void(const std::string&)>;
  // Writes an index that places one tensor, "w", in the given shard. The shard name is passed
  // through unchecked, so cases can use paths, ".." or an empty name.
  auto writeIndex = [](const std::string& dir, const std::string& shard) {
    testing::writeFile(dir + "/model.safetensors.index.json", encodeJSON(Json{{"weight_map", Json{{"w", shard}}}}));
  };
  // The extra.safetensors case has no index naming that file, so weight files are checked because
  // they are in the folder. The shard cases separate a name that is not a plain file name, refused
  // as unsafe, from a plain name with no file behind it, reported as missing.
  const std::pair<Break, std::string> cases[] = {
      {[](const std::string& d) { std::filesystem::remove(d + "/config.json"); }, "model directory needs config.json"},
      {[](const std::string& d) {
         testing::writeFile(d + "/config.json", R"({"model_type":"llama"})");
         std::filesystem::remove(d + "/tokenizer.json");
       },
       unsupportedType("\"llama\"")},
      {[](const std::string& d) { std::filesystem::remove(d + "/model.safetensors"); },
       "model directory has no safetensors weights"},
      {[](const std::string& d) { testing::writeFile(d + "/extra.safetensors", "short"); },
       "incomplete weights: %d/extra.safetensors"},
      {[&](const std::string& d) { writeIndex(d, "sub/model.safetensors"); }, "unsafe shard filename"},
      {[&](const std::string& d) { writeIndex(d, ".."); }, "unsafe shard filename"},
      {[&](const std::string& d) { writeIndex(d, ""); }, "unsafe shard filename"},
      {[&](const std::string& d) {
         // The file really exists beside the model folder, so the refusal must come from the
         // shard's name and not from a failed lookup.
         testing::writeFile(d + "/../outside.safetensors", "x");
         writeIndex(d, "../outside.safetensors");
       },
       "unsafe shard filename"},
      {[&](const std::string& d) { writeIndex(d, "model-00002-of-00002.safetensors"); },
       "missing weight shard model-00002-of-00002.safetensors"},
      {[](const std::string& d) { testing::writeFile(d + "/model.safetensors.index.json", "{oops"); }, "parse error"},
      {[](const std::string& d) { std::filesystem::remove(d + "/tokenizer.json"); },
       "model directory needs tokenizer.json"},
  };
  for (const auto& [breakIt, want] : cases) {
    auto [got, expected] = refusal(breakIt, want);
    // Compares only as much as the wanted text holds, because the "parse error" case gives just
    // the beginning of its message.
    EXPECT_EQ(got.substr(0, expected.size()), expected);
  }
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero never reaches an end, so a
// plain open and read would hang on either. These files must be refused by kind or size instead.
TEST(InspectModel, RefusesSpecialFilesWithoutWaitingOrReadingWithoutEnd) {
  using Break = std::function<void(const std::string&)>;
  // The old file goes first because mkfifo fails on a path that exists; removing one that is not
  // there, as with the index, does no harm. ASSERT_EQ leaves only this lambda, not the whole test.
  auto fifo = [](const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // A special or oversized config.json is reported as though it were absent, while weights and
  // index files name the path and the reason. The size case is just one byte past kMaxFileRead.
  const std::pair<Break, std::string> cases[] = {
      {[&](const std::string& d) { fifo(d + "/config.json"); }, "model directory needs config.json"},
      {[](const std::string& d) {
         std::filesystem::remove(d + "/config.json");
         std::filesystem::create_symlink("/dev/zero", d + "/config.json");
       },
       "model directory needs config.json"},
      {[](const std::string& d) { std::filesystem::resize_file(d + "/config.json", platform::kMaxFileRead + 1); },
       "model directory needs config.json"},
      {[&](const std::string& d) { fifo(d + "/model.safetensors"); }, "open %d/model.safetensors: not a regular file"},
      {[&](const std::string& d) { fifo(d + "/model.safetensors.index.json"); },
       "open %d/model.safetensors.index.json: not a regular file"},
  };
  // A read that blocks or never ends fails the test instead of hanging it.
  ::alarm(60);
  // The alarm covers all the cases together and is cancelled after the loop, so it cannot go off
  // during a later test. Left unhandled, its signal ends the whole test process.
  for (const auto& [breakIt, want] : cases) {
    auto [got, expected] = refusal(breakIt, want);
    EXPECT_EQ(got, expected);
  }
  ::alarm(0);
}

// The limit is 128 characters. A dash or dot may stand inside a name but not at its start, which
// the message itself does not say.
TEST(InspectModel, NamesFollowThePattern) {
  TempDir tmp;
  std::string dir = testing::writeModelFolder(tmp / "model");
  const std::string kBadName = "model name must contain only letters, numbers, dots, underscores, colons or hyphens";
  EXPECT_TRUE(inspectModel(dir, std::string(128, 'a')));
  for (const std::string& bad : {std::string(129, 'a'), std::string("-x"), std::string(".x"), std::string("a b")}) {
    auto m = inspectModel(dir, bad);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), kBadName);
  }
  testing::writeModelFolder(tmp / "My Model");
  // With no name given, the folder's own name is used and must follow the same pattern, so the
  // space in it is refused.
  EXPECT_EQ(inspectModel(tmp / "My Model", "").error().text(), kBadName);
  auto missing = inspectModel(tmp / "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + tmp / "nope" + ": no such file or directory");
}

}  // namespace
}  // namespace tarvinel::library
