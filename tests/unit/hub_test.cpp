#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include <filesystem>

#include "hub/hub.h"
#include "library/registry.h"
#include "model_fixtures.h"
#include "server.h"
#include "test_support.h"

namespace tarvinel::hub {
namespace {

namespace fs = std::filesystem;

TEST(HubReference, FormsAndRefusals) {
  const std::string kBad = "use a Hugging Face model like Qwen/Qwen3-8B, or its link";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"Qwen/Qwen3-8B", "Qwen/Qwen3-8B", "main"},
      {"  Qwen/Qwen3-8B@abc ", "Qwen/Qwen3-8B", "abc"},
      {"Qwen/Qwen3-8B@0123456789abcdef0123456789abcdef01234567", "Qwen/Qwen3-8B",
       "0123456789abcdef0123456789abcdef01234567"},
      {"https://huggingface.co/Qwen/Qwen3-8B", "Qwen/Qwen3-8B", "main"},
      {"huggingface.co/Qwen/Qwen3-8B", "Qwen/Qwen3-8B", "main"},
      {"http://huggingface.co/Qwen/Qwen3-8B/tree/dev", "Qwen/Qwen3-8B", "dev"},
      {"https://huggingface.co/Qwen/Qwen3-8B/blob/dev/config.json", "Qwen/Qwen3-8B", "dev"},
      {"https://huggingface.co/Qwen/Qwen3-8B/resolve/v1.0/model.safetensors", "Qwen/Qwen3-8B", "v1.0"},
      {"https://huggingface.co/Qwen/Qwen3-8B/discussions", "Qwen/Qwen3-8B", "main"},
      {"https://huggingface.co/Qwen", "!that link doesn't point to a model", ""},
      {"https://example.com/Qwen/Qwen3-8B", "!only huggingface.co links are supported", ""},
      {"ftp://huggingface.co/Qwen/Qwen3-8B", "!only huggingface.co links are supported", ""},
      {"http://127.0.0.1:8000/Qwen/Qwen3-8B", "!only huggingface.co links are supported", ""},
      {"Qwen/Qwen3-8B/extra", "!" + kBad, ""},
      {"Qwen/../x", "!" + kBad, ""},
      {"-Qwen/Qwen3-8B", "!" + kBad, ""},
      {"Qwen/" + std::string(97, 'a'), "!" + kBad, ""},
      {"Qwen/Qwen3-8B@refs/pr/1", "!" + kBad, ""},
      {"Qwen/Qwen3-8B@a..b", "!" + kBad, ""},
      {"Qwen3-8B", "!" + kBad, ""},
  };
  for (const auto& [text, repo, rev] : cases) {
    auto r = parseHFReference(text);
    if (repo[0] == '!') {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().text(), repo.substr(1)) << text;
      continue;
    }
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->Repository, repo);
    EXPECT_EQ(r->Revision, rev);
  }
  EXPECT_EQ(errorCode(parseHFReference("x").error()), "bad_reference");
}

TEST(HubNames, LibraryNamesFromRepositories) {
  const std::pair<std::string, std::string> cases[] = {
      {"Qwen/Qwen3-8B", "qwen--qwen3-8b"},
      {"mlx-community/Qwen3-4B-4bit", "mlx-community--qwen3-4b-4bit"},
      {"__/...", "model--model"},
      {"Org/Caf\xc3\xa9 Model", "org--caf--model"},
      {"a/" + std::string(70, 'b'), "a--" + std::string(60, 'b')},
  };
  for (const auto& [repo, want] : cases) EXPECT_EQ(hfName(repo), want) << repo;
  EXPECT_EQ(hfPart("-._x._-"), "x");
  EXPECT_EQ(hfPart("\xe6\xa8\xa1"), "model");
  EXPECT_EQ(internal::queryEscape("qwen 8b&x=/"), "qwen+8b%26x%3D%2F");
  EXPECT_EQ(internal::pathEscape("a b/c@d"), "a%20b%2Fc@d");
}

// A local hub with the repositories the inspection tests need.
struct LocalHub {
  testing::TempDir tmp;
  releasekit::Server server;
  App app;

  LocalHub() {
    app.Home = tmp / "home";
    app.HF = server.base() + "/";
    fs::create_directories(app.Home);
  }
  releasekit::HubRepository repo(const std::string& id, const std::string& type = "qwen3",
                                 const Json& extra = Json::object()) {
    std::string dir = testing::writeModelFolder(tmp / ("src/" + id), {.type = type, .extraConfig = extra, .shards = 2});
    auto r = releasekit::hubRepositoryFromFolder(id, dir);
    r.files.push_back({"README.md", "# model\n", false});
    r.files.push_back({"pytorch_model.bin", "weights", true});
    return r;
  }
  Result<HFModel> inspect(const std::string& ref) {
    auto r = HFInspect(Context(), app, ref);
    if (!r) return fail(r.error());
    return r->first;
  }
};

TEST(HubInspect, VerdictsInTheStepsOrder) {
  LocalHub hub;
  auto good = hub.repo("Qwen/Qwen3-8B");
  releasekit::publishHubRepository(hub.server, good);
  auto result = HFInspect(Context(), hub.app, "Qwen/Qwen3-8B");
  ASSERT_TRUE(result) << result.error().text();
  const auto& [m, model] = *result;
  EXPECT_TRUE(m.Supported);
  EXPECT_EQ(m.Revision, good.commit);
  EXPECT_EQ(m.Name, "qwen--qwen3-8b");
  EXPECT_EQ(m.ModelType, "qwen3");
  std::vector<std::string> names;
  for (const auto& f : model.Files) {
    names.push_back(f.Name);
    EXPECT_EQ(f.URL, hub.server.base() + "/Qwen/Qwen3-8B/resolve/" + good.commit + "/" + f.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "model-00001-of-00002.safetensors",
                                             "model-00002-of-00002.safetensors", "model.safetensors.index.json",
                                             "tokenizer.json", "tokenizer_config.json"}));
  EXPECT_EQ(m.Bytes, model.Bytes());

  // A verdict and a size for a list: the side files are not fetched, their sizes are the answer's.
  std::size_t before = hub.server.requests().size();
  auto quick = HFInspect(Context(), hub.app, "Qwen/Qwen3-8B", false);
  ASSERT_TRUE(quick) << quick.error().text();
  std::vector<std::string> fetched;
  for (std::size_t i = before; i < hub.server.requests().size(); ++i) fetched.push_back(hub.server.requests()[i].path);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/api/models/Qwen/Qwen3-8B/revision/main",
                                               "/Qwen/Qwen3-8B/resolve/" + good.commit + "/config.json"}));
  EXPECT_TRUE(quick->first.Supported);
  EXPECT_EQ(quick->first.Bytes, m.Bytes);
  EXPECT_EQ(quick->second.Files.size(), model.Files.size());
  EXPECT_EQ(quick->second.Files.back().SHA256, "");

  auto gated = hub.repo("google/gated");
  gated.gated = "\"auto\"";
  releasekit::publishHubRepository(hub.server, gated);
  EXPECT_EQ(hub.inspect("google/gated")->Reason, "this model needs a Hugging Face login and license acceptance");

  auto rope = hub.repo("Qwen/yarn", "qwen3", Json{{"rope_scaling", Json{{"type", "yarn"}}}});
  releasekit::publishHubRepository(hub.server, rope);
  auto ropeVerdict = *hub.inspect("Qwen/yarn");
  EXPECT_EQ(ropeVerdict.Reason, "scaled/exotic rope \"yarn\" is not supported by the native runtime");
  EXPECT_EQ(encodeJSON(toJSON(ropeVerdict)).find("model_type"), std::string::npos);

  auto nested = hub.repo("org/nested");
  for (auto& f : nested.files) {
    if (f.name.find(".safetensors") != std::string::npos && f.name.find("index") == std::string::npos)
      f.name = "sub/" + f.name;
  }
  releasekit::publishHubRepository(hub.server, nested);
  EXPECT_EQ(hub.inspect("org/nested")->Reason, "it has no model*.safetensors weights");

  auto noChecksum = hub.repo("org/nolfs");
  for (auto& f : noChecksum.files) f.lfs = false;
  releasekit::publishHubRepository(hub.server, noChecksum);
  EXPECT_EQ(hub.inspect("org/nolfs")->Reason, "its weights have no published checksum");

  auto noTokenizer = hub.repo("org/notok");
  std::erase_if(noTokenizer.files, [](const auto& f) { return f.name == "tokenizer_config.json"; });
  releasekit::publishHubRepository(hub.server, noTokenizer);
  EXPECT_EQ(hub.inspect("org/notok")->Reason, "it is missing its tokenizer files");

  auto noConfig = hub.repo("org/noconfig");
  releasekit::publishHubRepository(hub.server, noConfig);
  hub.server.remove("/org/noconfig/resolve/" + noConfig.commit + "/config.json");
  EXPECT_EQ(hub.inspect("org/noconfig")->Reason, "it has no config.json");

  auto missing = hub.inspect("org/missing");
  EXPECT_EQ(errorCode(missing.error()), "not_found");
  EXPECT_EQ(missing.error().text(), "no such model on Hugging Face");

  hub.server.set("/api/models/org/private/revision/main", "", releasekit::Fault{.status = 403});
  EXPECT_EQ(hub.inspect("org/private").error().text(), "no such model on Hugging Face, or it is private");
  hub.server.set("/api/models/org/broken/revision/main", "", releasekit::Fault{.status = 500});
  auto broken = hub.inspect("org/broken");
  EXPECT_EQ(errorCode(broken.error()), "network");
  EXPECT_EQ(broken.error().text(), "Hugging Face answered HTTP 500");
  hub.server.set("/api/models/org/badsha/revision/main", R"({"sha": "not/a/commit", "siblings": []})");
  EXPECT_EQ(hub.inspect("org/badsha").error().text(), "read Hugging Face model information");
  hub.server.set("/api/models/org/loop/revision/main", "{}", releasekit::Fault{.redirects = 5});
  auto loop = hub.inspect("org/loop");
  EXPECT_EQ(errorCode(loop.error()), "network");
  EXPECT_NE(loop.error().text().find("too many redirects from Hugging Face"), std::string::npos);
}

TEST(HubInspect, AnswersOfTheWrongShapeOrSizeAreRefusedBeforeAnyFileIsFetched) {
  LocalHub hub;
  const std::string sha = std::string(40, 'a');
  auto answer = [&](const std::string& siblings) {
    return R"({"sha": ")" + sha + R"(", "siblings": )" + siblings + "}";
  };
  auto lfs = [](const std::string& name, const std::string& size) {
    return R"({"rfilename": ")" + name + R"(", "lfs": {"sha256": ")" + std::string(64, 'b') + R"(", "size": )" + size +
           "}}";
  };
  const std::string tokenizers = R"({"rfilename": "tokenizer.json"}, {"rfilename": "tokenizer_config.json"}, )";
  const std::string kUnreadable = "read Hugging Face model information";
  const std::pair<std::string, std::string> cases[] = {
      {answer(R"({"rfilename": "x"})"), kUnreadable},
      {answer("null"), kUnreadable},
      {R"({"sha": ")" + sha + R"("})", kUnreadable},
      {answer(R"([{"rfilename": 7}])"), kUnreadable},
      {answer(R"(["model.safetensors"])"), kUnreadable},
      {answer(R"([{"rfilename": "model.safetensors", "lfs": []}])"), kUnreadable},
      {answer("[" + lfs("model.safetensors", "\"42\"") + "]"), kUnreadable},
      {answer(R"([{"rfilename": "model.safetensors", "lfs": {"size": 42}}])"), kUnreadable},
      {answer("[" + lfs("model.safetensors", "1.5") + "]"), kUnreadable},
      {"{\"sha\": \"" + sha + "\", \"siblings\": " + std::string(60000, '[') + std::string(60000, ']') + "}",
       kUnreadable},
      {answer("[" + tokenizers + lfs("model-1.safetensors", "4611686018427387904") + ", " +
              lfs("model-2.safetensors", "4611686018427387904") + "]"),
       "invalid model size"},
      {answer("[" + tokenizers + lfs("model.safetensors", "-5") + "]"), "invalid model size"},
      {answer("[" + tokenizers + lfs("model.safetensors", "0") + "]"), "invalid model size"},
      {answer("[" + tokenizers + lfs("model.safetensors", "137438953473") + "]"), "invalid model size"},
  };
  for (const auto& [body, want] : cases) {
    hub.server.set("/api/models/org/odd/revision/main", body);
    hub.server.clearRequests();
    auto r = hub.inspect("org/odd");
    ASSERT_FALSE(r) << body.substr(0, 200);
    EXPECT_EQ(r.error().text(), want) << body.substr(0, 200);
    EXPECT_EQ(hub.server.requests().size(), 1u) << "only the repository information is asked for";
  }
  // The largest size a download may have is still taken.
  auto largest =
      internal::parseRepositoryInfo(answer("[" + tokenizers + lfs("model.safetensors", "137438953472") + "]"));
  ASSERT_TRUE(largest) << largest.error().text();
  EXPECT_EQ(largest->siblings.back().lfs->size, std::int64_t(1) << 37);
}

TEST(HubInspect, TheVerdictNeedsNoRequest) {
  using internal::RepositoryFile;
  const RepositoryFile::Lfs lfs{std::string(64, 'a'), 100};
  const std::vector<RepositoryFile> good = {{"README.md", {}},          {"config.json", {}},
                                            {"tokenizer.json", lfs},    {"tokenizer_config.json", {}},
                                            {"model.safetensors", lfs}, {"sub/model.safetensors", lfs}};
  auto without = [&](const std::string& name) {
    auto files = good;
    std::erase_if(files, [&](const RepositoryFile& f) { return f.name == name; });
    return files;
  };
  auto unchecked = good;
  unchecked[4].lfs.reset();
  const std::string qwen = R"({"model_type": "qwen3"})";
  const std::tuple<std::vector<RepositoryFile>, std::string, std::string> cases[] = {
      {good, R"({"model_type": "llama"})",
       "model type \"llama\" is not supported; use Qwen3, Qwen3.5/3.6/3.8, or Gemma 4 E2B/E4B"},
      {without("tokenizer_config.json"), qwen, "it is missing its tokenizer files"},
      {unchecked, qwen, "its weights have no published checksum"},
      {without("model.safetensors"), qwen, "it has no model*.safetensors weights"},
      {[&] {
         auto f = good;
         f.push_back({"model.safetensors", lfs});
         return f;
       }(),
       qwen,
       "it lists the file \"model.safetensors\" more than once (names that differ only in letter case are one file on "
       "a Mac)"},
      {[&] {
         auto f = good;
         f[4].name = "model-A.safetensors";
         f.push_back({"model-a.safetensors", lfs});
         return f;
       }(),
       qwen,
       "it lists the file \"model-a.safetensors\" more than once (names that differ only in letter case are one file "
       "on a Mac)"},
  };
  for (const auto& [files, config, reason] : cases) {
    auto v = internal::judgeRepository({std::string(40, 'c'), false, files}, config);
    EXPECT_EQ(v.reason, reason);
    EXPECT_TRUE(v.files.empty() || !v.reason.empty());
  }
  auto v = internal::judgeRepository({std::string(40, 'c'), false, good}, qwen);
  EXPECT_EQ(v.reason, "");
  EXPECT_EQ(v.modelType, "qwen3");
  std::vector<std::string> taken;
  for (const auto& f : v.files) taken.push_back(f.name);
  EXPECT_EQ(taken,
            (std::vector<std::string>{"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"}));
}

TEST(HubGet, BodiesAreBounded) {
  LocalHub hub;
  hub.server.set("/big", std::string(101, 'x'));
  EXPECT_EQ(hfGet(Context(), hub.app, "/big", 100).error().text(), "Hugging Face response too large");
  EXPECT_EQ(hfGet(Context(), hub.app, "/big", 101)->size(), 101u);
  App localhost = hub.app;
  localhost.HF = "http://localhost:1";
  EXPECT_EQ(hfGet(Context(), localhost, "/x", 10).error().text(),
            "HTTPS is required (HTTP is allowed only on loopback for development)");
}

TEST(HubSearch, QueryAndFiltering) {
  LocalHub hub;
  hub.server.set("/api/models", R"([{"id":"Qwen/Qwen3-8B","downloads":10,"likes":2},{"id":"gpt2","downloads":5},
                                     {"id":"mlx-community/Qwen3-8B-4bit","likes":1,"other":true}])");
  auto results = HFSearch(Context(), hub.app, " qwen 8b ", 101);
  ASSERT_TRUE(results) << results.error().text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[1].Repository, "mlx-community/Qwen3-8B-4bit");
  EXPECT_EQ((*results)[1].Downloads, 0);
  EXPECT_EQ(hub.server.requests().back().query,
            "direction=-1&filter=safetensors&limit=20&search=qwen+8b&sort=downloads");
  ASSERT_TRUE(HFSearch(Context(), hub.app, "x", 100));
  EXPECT_NE(hub.server.requests().back().query.find("limit=100&"), std::string::npos);
  EXPECT_EQ(HFSearch(Context(), hub.app, "  ", 20).error().text(), "enter a model name to search for");
  EXPECT_EQ(HFSearch(Context(), hub.app, std::string(201, 'q'), 20).error().text(), "enter a model name to search for");
  hub.server.set("/api/models", R"({"not": "a list"})");
  EXPECT_EQ(HFSearch(Context(), hub.app, "x", 20).error().text().rfind("read Hugging Face search: ", 0), 0u);
}

TEST(HubPull, RegistersUnderTheRepositoryOrTheGivenName) {
  LocalHub hub;
  auto repo = hub.repo("Qwen/Qwen3-8B");
  releasekit::publishHubRepository(hub.server, repo);
  ASSERT_TRUE(HFPull(Context(), hub.app, "Qwen/Qwen3-8B", "", {}));
  ASSERT_TRUE(HFPull(Context(), hub.app, "https://huggingface.co/Qwen/Qwen3-8B/tree/main", "qwen3:8b", {}));
  auto models = *library::Models(hub.app);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Name, "qwen--qwen3-8b");
  EXPECT_EQ(models[0].Path, hub.app.path("models/qwen--qwen3-8b"));
  EXPECT_EQ(models[1].Name, "qwen3:8b");
  EXPECT_EQ(models[1].Path, hub.app.path("models/qwen3-8b"));
  for (const auto& r : hub.server.requests()) {
    if (r.path.find("/resolve/") != std::string::npos) {
      EXPECT_NE(r.path.find(repo.commit), std::string::npos) << r.path;
    }
  }

  hub.server.clearRequests();
  auto spaced = HFPull(Context(), hub.app, "Qwen/Qwen3-8B", "my model", {});
  EXPECT_EQ(spaced.error().text(), "invalid model name");
  auto gated = hub.repo("google/gated");
  gated.gated = "\"manual\"";
  releasekit::publishHubRepository(hub.server, gated);
  auto refused = HFPull(Context(), hub.app, "google/gated", "", {});
  EXPECT_EQ(errorCode(refused.error()), "unsupported_model");
  EXPECT_EQ(refused.error().text(),
            "Tarvinel can't run google/gated: this model needs a Hugging Face login and license acceptance");
  for (const auto& r : hub.server.requests()) {  // no weight byte was fetched
    EXPECT_FALSE(r.path.size() > 12 && r.path.compare(r.path.size() - 12, 12, ".safetensors") == 0) << r.path;
  }
}

TEST(HubToken, WhereItComesFromAndWhatIsRefused) {
  testing::TempDir tmp;
  App app;
  app.UserHome = tmp / "user";
  testing::ScopedEnv noToken("HF_TOKEN", "");
  testing::ScopedEnv noHome("HF_HOME", "");
  EXPECT_EQ(*hfToken(app), "");  // no file: no token

  testing::writeFile(tmp / "user/.cache/huggingface/token", "  hf_default\n");
  EXPECT_EQ(*hfToken(app), "hf_default");
  {
    testing::ScopedEnv home("HF_HOME", tmp / "hf");
    EXPECT_EQ(*hfToken(app), "");  // HF_HOME without a token file
    testing::writeFile(tmp / "hf/token", "hf_from_home");
    EXPECT_EQ(*hfToken(app), "hf_from_home");
    testing::ScopedEnv env("HF_TOKEN", " hf_from_env ");
    EXPECT_EQ(*hfToken(app), "hf_from_env");
  }
  testing::writeFile(tmp / "user/.cache/huggingface/token", " \n\t ");
  EXPECT_EQ(*hfToken(app), "");  // only white space
  fs::remove(tmp / "user/.cache/huggingface/token");
  fs::create_directories(tmp / "user/.cache/huggingface/token");
  EXPECT_EQ(*hfToken(app), "");                                       // unreadable: no token
  EXPECT_FALSE(hfTokenFileProblem(App{.UserHome = tmp / "nobody"}));  // none at all is no problem
  // A file that is there but cannot be read is said, by name and reason, never by content, and
  // a FIFO does not block.
  const std::string token = tmp / "user/.cache/huggingface/token";
  auto problem = [&] {
    auto p = hfTokenFileProblem(app);
    EXPECT_EQ(*hfToken(app), "");
    return p ? p->text() : std::string("(none)");
  };
  EXPECT_EQ(problem(), "open " + token + ": not a regular file");
  fs::remove(token);
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  EXPECT_EQ(problem(), "open " + token + ": not a regular file");
  fs::remove(token);
  testing::writeFile(token, "hf_" + std::string(70000, 'x'));
  EXPECT_EQ(problem(), "read " + token + ": file is larger than 65536 bytes");
  testing::writeFile(token, "hf_secret");
  {
    testing::ScopedEnv env("HF_TOKEN", "hf_from_env");
    EXPECT_FALSE(hfTokenFileProblem(app));  // the file is not read when HF_TOKEN sets the token
  }
  if (::geteuid() != 0) {
    fs::permissions(token, fs::perms::none);
    EXPECT_EQ(problem(), "open " + token + ": permission denied");
  }
  fs::remove(token);
  testing::ScopedEnv bad("HF_TOKEN", "hf_a\x1b[2Jb");
  auto refused = hfToken(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the Hugging Face token contains control characters");
  EXPECT_EQ(refused.error().text().find("hf_a"), std::string::npos);
}

TEST(HubToken, GatedRepositoriesNeedItAndOnlyTheHubSeesIt) {
  testing::ScopedEnv noHome("HF_HOME", "");
  LocalHub hub;
  releasekit::Server cdn;  // another origin the hub redirects a file to
  auto gated = hub.repo("google/gemma-gated");
  gated.gated = "\"manual\"";
  gated.token = "hf_secret";
  releasekit::publishHubRepository(hub.server, gated);
  // One weight file lives on the other origin; the hub answers its path with a redirect.
  const auto& moved = gated.files[1];
  std::string movedPath = "/google/gemma-gated/resolve/" + gated.commit + "/" + moved.name;
  cdn.set("/cdn/" + moved.name, moved.content);
  hub.server.setFault(movedPath, releasekit::Fault{.redirectTo = cdn.base() + "/cdn/" + moved.name,
                                                   .requireAuthorization = "Bearer hf_secret"});
  const std::string login = "this model needs a Hugging Face login and license acceptance";
  {
    testing::ScopedEnv none("HF_TOKEN", "");
    EXPECT_EQ(hub.inspect("google/gemma-gated")->Reason, login);
  }
  {
    testing::ScopedEnv wrong("HF_TOKEN", "hf_not_accepted");  // the licence was not accepted
    EXPECT_EQ(hub.inspect("google/gemma-gated")->Reason, login);
  }
  testing::ScopedEnv right("HF_TOKEN", "hf_secret");
  auto inspected = hub.inspect("google/gemma-gated");
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_TRUE(inspected->Supported) << inspected->Reason;
  hub.server.clearRequests();
  ASSERT_TRUE(HFPull(Context(), hub.app, "google/gemma-gated", "", {}));
  int authorised = 0;
  for (const auto& r : hub.server.requests()) {
    if (r.path.find("/resolve/") != std::string::npos) {
      EXPECT_EQ(r.authorization, "Bearer hf_secret") << r.path;
      ++authorised;
    }
  }
  EXPECT_GT(authorised, 1);
  ASSERT_FALSE(cdn.requests().empty());
  for (const auto& r : cdn.requests()) EXPECT_EQ(r.authorization, "") << "the token followed a redirect to " << r.path;
}

}  // namespace
}  // namespace tarvinel::hub
