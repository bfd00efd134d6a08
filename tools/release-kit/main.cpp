// release-kit: the development release service and its signing tools.
//
//   release-kit sign [--key PEM] MANIFEST          print the signed envelope of a manifest
//   release-kit init [--program PATH] DIR          write a small demo release to serve
//   release-kit runtime-archive [--engine PATH] OUT   build a runtime archive (bin/tarvinel-engine, lib/)
//   release-kit serve --root DIR [--key PEM] [--port-file FILE] [--fault PATH=KIND[:VALUE]]...
//
// serve reads DIR/release.json, a manifest in which any artifact or model file may name a file
// under DIR with "file" instead of "url", "sha256" and "size"; those are filled in for the port
// chosen at start. The signed release is served at /v1/releases/stable and each file at
// /files/<its path under DIR>. Faults: drop:N, ignore-range, wrong-range, extra-byte,
// wrong-content, rate:BYTES_PER_SECOND, redirects:N, redirect-outside, status:CODE. Folders
// under DIR/hub/<owner>/<name> are served as Hugging Face-like repositories (point
// TARVINEL_HF_URL at the same address).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "server.h"

namespace {

using Json = nlohmann::ordered_json;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int usage() {
  std::cerr << "usage: release-kit sign [--key PEM] MANIFEST\n"
               "       release-kit init [--program PATH] DIR\n"
               "       release-kit runtime-archive [--engine PATH] OUT.tar.gz\n"
               "       release-kit serve --root DIR [--key PEM] [--port-file FILE] [--fault PATH=KIND[:VALUE]]...\n";
  return 2;
}

releasekit::Fault parseFault(const std::string& spec) {
  releasekit::Fault f;
  std::string kind = spec.substr(0, spec.find(':'));
  std::string value = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
  if (kind == "drop")
    f.dropAfter = std::stoll(value);
  else if (kind == "ignore-range")
    f.ignoreRange = true;
  else if (kind == "wrong-range")
    f.wrongContentRange = true;
  else if (kind == "extra-byte")
    f.extraByte = true;
  else if (kind == "wrong-content")
    f.wrongContent = true;
  else if (kind == "rate")
    f.bytesPerSecond = std::stod(value);
  else if (kind == "redirects")
    f.redirects = std::stoi(value);
  else if (kind == "redirect-outside")
    f.redirectOutside = true;
  else if (kind == "status")
    f.status = std::stoi(value);
  else
    throw std::runtime_error("unknown fault " + kind);
  return f;
}

// A gzip-compressed tar with the engine as bin/tarvinel-engine (0755) and a lib/ folder.
void runtimeArchive(const std::string& enginePath, const std::string& out) {
  std::string engine = readAll(enginePath);
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write " + out + ": " + archive_error_string(a));
  }
  auto add = [&](const std::string& name, const std::string& data, int mode, bool dir) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, 1767225600, 0);
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("bin", "", 0755, true);
  add("bin/tarvinel-engine", engine, 0755, false);
  add("lib", "", 0755, true);
  add("lib/default.metallib", "stand-in Metal library\n", 0644, false);
  archive_write_close(a);
  archive_write_free(a);
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A demo release: a runtime archive carrying the stand-in engine, a build of the program (so that
// update can replace the program with something that runs), and one tiny servable Qwen3 model.
void initRoot(const std::string& dir, const std::string& engine, const std::string& program) {
  const std::string model = "models/tiny-qwen3/";
  std::filesystem::create_directories(dir);
  runtimeArchive(engine, dir + "/runtime.tar.gz");
  writeText(dir + "/tarvinel", readAll(program));
  writeText(dir + "/" + model + "config.json",
            R"({"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 2, "vocab_size": 256})"
            "\n");
  writeText(dir + "/" + model + "tokenizer.json", R"({"version": "1.0", "model": {"type": "BPE"}})"
                                                  "\n");
  writeText(dir + "/" + model + "tokenizer_config.json", "{}\n");
  std::string header =
      R"({"__metadata__":{"format":"pt"},"model.embed_tokens.weight":{"dtype":"BF16","shape":[256,64],"data_offsets":[0,32768]}})";
  std::string weights(8, '\0');
  for (int i = 0; i < 8; ++i)
    weights[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  weights += header + std::string(32768, '\0');
  writeText(dir + "/" + model + "model.safetensors", weights);
  Json files = Json::array();
  for (const char* f : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"}) {
    files.push_back(Json{{"name", f}, {"file", model + f}});
  }
  Json manifest{{"version", "0.1.0-dev"},
                {"os", "darwin"},
                {"arch", "arm64"},
                {"min_macos", "15.0"},
                {"runtime", Json{{"file", "runtime.tar.gz"}}},
                {"cli", Json{{"file", "tarvinel"}}},
                {"models", Json::array({Json{{"family", "Qwen3"},
                                             {"model_type", "qwen3"},
                                             {"title", "Tiny Qwen3 (demo)"},
                                             {"description", "BF16"},
                                             {"name", "tiny-qwen3"},
                                             {"files", files}}})}};
  writeText(dir + "/release.json", manifest.dump(2) + "\n");
  // The same model as a hub repository.
  std::filesystem::create_directories(dir + "/hub/tarvinel-demo");
  std::filesystem::copy(dir + "/" + model, dir + "/hub/tarvinel-demo/Tiny-Qwen3",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// Replaces {"file": "x"} artifacts with their URL, checksum and size, serving each file.
void fillArtifacts(Json& node, const std::string& root, releasekit::Server& server) {
  if (node.is_object()) {
    if (node.contains("file") && node["file"].is_string()) {
      std::string rel = node["file"].get<std::string>();
      std::string data = readAll(root + "/" + rel);
      node.erase("file");
      node["url"] = server.base() + "/files/" + rel;
      node["sha256"] = tarvinel::platform::sha256Hex(data);
      node["size"] = data.size();
      server.setFile("/files/" + rel, root + "/" + rel);
      return;
    }
    for (auto& [k, v] : node.items()) fillArtifacts(v, root, server);
  } else if (node.is_array()) {
    for (auto& v : node) fillArtifacts(v, root, server);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::string key = RELEASE_KIT_DEV_KEY, engine = RELEASE_KIT_ENGINE, program = RELEASE_KIT_PROGRAM, root, portFile,
              manifestPath;
  std::vector<std::pair<std::string, releasekit::Fault>> faults;
  try {
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&] {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return std::string(argv[++i]);
      };
      if (a == "--key")
        key = value();
      else if (a == "--root")
        root = value();
      else if (a == "--engine")
        engine = value();
      else if (a == "--program")
        program = value();
      else if (a == "--port-file")
        portFile = value();
      else if (a == "--fault") {
        std::string spec = value();
        faults.emplace_back(spec.substr(0, spec.find('=')), parseFault(spec.substr(spec.find('=') + 1)));
      } else if (manifestPath.empty() && a[0] != '-')
        manifestPath = a;
      else
        return usage();
    }
    if (command == "init" && !manifestPath.empty()) {
      initRoot(manifestPath, engine, program);
      return 0;
    }
    if (command == "runtime-archive" && !manifestPath.empty()) {
      runtimeArchive(engine, manifestPath);
      return 0;
    }
    if (command == "sign" && !manifestPath.empty()) {
      std::cout << releasekit::signManifest(readAll(manifestPath), key);
      return 0;
    }
    if (command != "serve" || root.empty()) return usage();

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

    releasekit::Server server;
    Json manifest = Json::parse(readAll(root + "/release.json"));
    fillArtifacts(manifest, root, server);
    server.set("/v1/releases/stable", releasekit::signManifest(manifest.dump(2), key));
    // Folders under hub/<owner>/<name> are served as hub repositories, with a search that
    // lists them all.
    Json search = Json::array();
    std::error_code ec;
    for (const auto& owner : std::filesystem::directory_iterator(root + "/hub", ec)) {
      for (const auto& repo : std::filesystem::directory_iterator(owner.path())) {
        std::string id = owner.path().filename().string() + "/" + repo.path().filename().string();
        releasekit::publishHubRepository(server, releasekit::hubRepositoryFromFolder(id, repo.path().string()));
        search.push_back(Json{{"id", id}, {"downloads", 1}, {"likes", 0}});
      }
    }
    server.set("/api/models", search.dump());
    for (const auto& [path, fault] : faults) server.setFault(path, fault);
    if (!portFile.empty()) {
      std::ofstream(portFile + ".tmp") << server.port() << "\n";
      std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    std::cout << server.base() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "release-kit: " << e.what() << "\n";
    return 1;
  }
}
