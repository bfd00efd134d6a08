// The facts of a simulated Mac, kept in <root>/.macos-sim/facts as "key=value" lines.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace macsim {

inline std::string factsPath(const std::string& root) { return root + "/.macos-sim/facts"; }

// Only the first '=' splits a line, so a value may hold more of them; lines without one are
// skipped. A repeated key keeps its last value, and a missing file gives an empty map.
inline std::map<std::string, std::string> readFacts(const std::string& root) {
  std::map<std::string, std::string> facts;
  std::ifstream in(factsPath(root));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

// The .macos-sim folder must already exist, since opening the stream does not create it.
inline bool writeFacts(const std::string& root, const std::map<std::string, std::string>& facts) {
  std::ofstream out(factsPath(root), std::ios::trunc);
  for (const auto& [k, v] : facts) out << k << '=' << v << '\n';
  return static_cast<bool>(out);
}

}  // namespace macsim
