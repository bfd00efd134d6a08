/*
 * Turns a model name and its limits into a ServeSpec, which describes one engine run, or says why
 * the run cannot start. spec() checks the machine, the arguments, the registry, the model and the
 * installed runtime in that order and returns the first failure. The result goes two ways: args()
 * gives the engine's command line, and toJSON() with serveSpecFromJSON() carries it as JSON under
 * the same member names.
 */
#include "server/spec.h"

#include <sys/stat.h>

#include "core/text.h"
#include "home/patterns.h"
#include "library/inspect.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "releases/manifest.h"
#include "system/system.h"

namespace tarvinel::server {

// Each flag and its value are separate entries, so a path or name with spaces needs no quoting.
// The engine is told to listen on the loopback address only.
std::vector<std::string> ServeSpec::args() const {
  return {"--model",
          Model.Path,
          "--served-model-name",
          Model.Name,
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(Port),
          "--max-model-len",
          std::to_string(Context),
          "--max-batch",
          std::to_string(Batch),
          "--kv-gb",
          formatFloatShortest(KVGB),
          "--l2-gb",
          "0",
          "--default-temperature",
          "0"};
}

Json toJSON(const ServeSpec& s) {
  return Json{{"model", tarvinel::toJSON(s.Model)},
              {"engine", s.Engine},
              {"runtime_dir", s.RuntimeDir},
              {"port", s.Port},
              {"context", s.Context},
              {"batch", s.Batch},
              {"kv_gb", s.KVGB}};
}

// A missing model, number or KV budget keeps the value a new ServeSpec has; a member of the wrong
// type fails the whole reading.
Result<ServeSpec> serveSpecFromJSON(const Json& j) {
  if (!j.is_object()) return fail(errorf("json: cannot unmarshal %s into a serve spec", j.type_name()));
  ServeSpec s;
  if (auto it = j.find("model"); it != j.end()) {
    auto m = modelFromJSON(*it);
    if (!m) return fail(m.error());
    s.Model = *m;
  }
  auto engine = jsonString(j, "engine");
  if (!engine) return fail(engine.error());
  auto dir = jsonString(j, "runtime_dir");
  if (!dir) return fail(dir.error());
  s.Engine = *engine;
  s.RuntimeDir = *dir;
  for (auto [name, target] :
       {std::pair{"port", &s.Port}, std::pair{"context", &s.Context}, std::pair{"batch", &s.Batch}}) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    // 8080.0 is a float to the library and is refused, while 8080 passes.
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return fail(errorf("json: cannot unmarshal %s into member %q of type int", it->dump(), std::string(name)));
    }
    *target = it->get<int>();
  }
  if (auto it = j.find("kv_gb"); it != j.end() && !it->is_null()) {
    if (!it->is_number())
      return fail(errorf("json: cannot unmarshal %s into member \"kv_gb\" of type float64", it->dump()));
    s.KVGB = it->get<double>();
  }
  return s;
}

Result<void> checkServeArgs(int port, int context, int batch, double kvGB) {
  // !(kvGB > 0) also catches NaN, for which every such comparison is false; kvGB <= 0 would let it
  // through.
  if (port < 1 || port > 65535 || context < 128 || context > kMaxContext || batch < 1 || batch > 64 || !(kvGB > 0)) {
    return fail(errorf("invalid port, context (128\u2013%d), batch (1\u201364), or KV budget", kMaxContext));
  }
  return {};
}

Result<ServeSpec> spec(const Context& ctx, const App& app, const std::string& name, int port, int context, int batch,
                       double kvGB) {
  system::System facts = system::detect(ctx, app.Home);
  // detect() gives plain facts and no error, so ctx is asked right after it, before the facts are
  // used.
  if (auto s = ctx.check(); !s) return fail(s.error());
  if (auto s = system::requireMac(facts); !s) return fail(coded("unsupported_mac", s.error().text()));
  if (auto s = checkServeArgs(port, context, batch, kvGB); !s) return fail(s.error());
  // Two more than the budget must be there: with 16 GiB of memory a budget of 14 passes and 14.5
  // is refused.
  if (gib(facts.MemoryBytes) < kvGB + 2) return fail(Error("KV budget leaves too little system memory; lower --kv-gb"));

  auto config = readConfig(app);
  if (!config) return fail(config.error());
  auto it = config->Models.find(name);
  if (it == config->Models.end()) {
    return fail(
        codedf("model_not_registered", "model %q is not registered; use tarvinel models add or tarvinel pull", name));
  }
  const tarvinel::Model& model = it->second;
  if (auto inspected = library::inspectModel(model.Path, model.Name); !inspected) return fail(inspected.error());

  // The configured name becomes a directory under runtimes, so it must fit the pattern before a
  // path is built from it. One that does not fit is reported as no runtime installed.
  if (!matches(modelNamePattern(), config->Runtime)) {
    return fail(coded("runtime_missing", "no runtime is installed; run tarvinel update to install it"));
  }
  std::string runtimeDir = platform::joinPath(app.Home, "runtimes", config->Runtime);
  auto releaseText = platform::readFile(platform::joinPath(runtimeDir, "release.json"));
  if (!releaseText) return fail(releaseText.error());
  auto parsed = parseJSON(*releaseText);
  if (!parsed) return fail(parsed.error());
  auto release = releases::releaseFromJSON(*parsed);
  if (!release) return fail(release.error());
  if (!system::versionAtLeast(facts.Version, release->MinMacOS)) {
    return fail(errorf("runtime needs macOS %s", release->MinMacOS));
  }
  std::string engine = platform::joinPath(runtimeDir, "bin", "tarvinel-engine");
  if (!platform::isExecutableFile(engine)) {
    return fail(coded("runtime_missing", "runtime executable missing; run tarvinel update"));
  }
  // The values are placed by position, so they must follow the order of ServeSpec's members; port,
  // context and batch are all ints, and a swap would still compile.
  return ServeSpec{model, engine, runtimeDir, port, context, batch, kvGB};
}

}  // namespace tarvinel::server
