// What the fuzz targets share: a scratch folder of their own for inputs that must be files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvinel::fuzz {

// A private folder made on first use and removed when the process ends.
const std::string& scratch();

// Writes the bytes to the path, replacing the file.
void writeBytes(const std::string& path, std::string_view bytes);

// Removes everything inside the scratch folder.
void clearScratch();

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarvinel::fuzz
