// release-kit: the development release service and its signing tools.
//
//   release-kit sign [--key PEM] MANIFEST          print the signed envelope of a manifest
//   release-kit serve --root DIR [--key PEM] [--port-file FILE] [--fault PATH=KIND[:VALUE]]...
//
// serve reads DIR/release.json, a manifest in which any artifact or model file may name a file
// under DIR with "file" instead of "url", "sha256" and "size"; those are filled in for the port
// chosen at start. The signed release is served at /v1/releases/stable and each file at
// /files/<its path under DIR>. Faults: drop:N, ignore-range, wrong-range, extra-byte,
// wrong-content, rate:BYTES_PER_SECOND, redirects:N, redirect-outside, status:CODE.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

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
               "       release-kit serve --root DIR [--key PEM] [--port-file FILE] [--fault PATH=KIND[:VALUE]]...\n";
  return 2;
}

releasekit::Fault parseFault(const std::string& spec) {
  releasekit::Fault f;
  std::string kind = spec.substr(0, spec.find(':'));
  std::string value = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
  if (kind == "drop") f.dropAfter = std::stoll(value);
  else if (kind == "ignore-range") f.ignoreRange = true;
  else if (kind == "wrong-range") f.wrongContentRange = true;
  else if (kind == "extra-byte") f.extraByte = true;
  else if (kind == "wrong-content") f.wrongContent = true;
  else if (kind == "rate") f.bytesPerSecond = std::stod(value);
  else if (kind == "redirects") f.redirects = std::stoi(value);
  else if (kind == "redirect-outside") f.redirectOutside = true;
  else if (kind == "status") f.status = std::stoi(value);
  else throw std::runtime_error("unknown fault " + kind);
  return f;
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
  std::string key = RELEASE_KIT_DEV_KEY, root, portFile, manifestPath;
  std::vector<std::pair<std::string, releasekit::Fault>> faults;
  try {
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&] {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return std::string(argv[++i]);
      };
      if (a == "--key") key = value();
      else if (a == "--root") root = value();
      else if (a == "--port-file") portFile = value();
      else if (a == "--fault") {
        std::string spec = value();
        faults.emplace_back(spec.substr(0, spec.find('=')), parseFault(spec.substr(spec.find('=') + 1)));
      } else if (manifestPath.empty() && a[0] != '-') manifestPath = a;
      else return usage();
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
