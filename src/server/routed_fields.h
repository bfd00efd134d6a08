// What the gateway reads of a request body to route it: the model, and a keep-alive when the
// request sets one. Nothing else of the body is kept; the engine gets it as it came.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace tarvinel::server {

// The members of a request body the gateway routes by, read as the text is checked, without
// building the rest: the body must be one JSON object (nested at most kMaxJSONDepth deep), and
// only its own "model" and "keep_alive" count (a later duplicate wins). An array or object
// value comes back as an empty one of its kind.
struct RoutedFields {
  std::optional<Json> model;
  std::optional<Json> keepAlive;
};
std::optional<RoutedFields> routedFields(std::string_view body);

namespace internal {
// The body's model as the full reading gives it, read in one pass by some 2 KB of code: for the
// common body, an object of ASCII text whose top level names a "model" string without escapes
// and sets no "keep_alive", nested at most kPlainDepth deep. Anything else, valid or not, gives
// nullopt and is left to the full reading.
inline constexpr int kPlainDepth = 32;
std::optional<std::string_view> plainModel(std::string_view body);
// The full reading, by the JSON library's parser.
std::optional<RoutedFields> parsedFields(std::string_view body);
}  // namespace internal

}  // namespace tarvinel::server
