// A downloadable model as the release catalog describes it. Plain values; the signed manifest
// that carries them is releases/manifest.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvinel::records {

struct ModelFile {
  std::string Name;  // a plain name inside the model folder
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct ModelRelease {
  std::string Family, ModelType, Title, Description, Repository, Revision;
  std::string Name;
  std::vector<ModelFile> Files;

  // The sum of the files' sizes, for display; it saturates rather than overflow. Code that
  // relies on the total checks it with modelBytes.
  std::int64_t Bytes() const;
  // The title, or the name when there is none.
  const std::string& Label() const { return Title.empty() ? Name : Title; }
};

}  // namespace tarvinel::records
