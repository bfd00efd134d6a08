// JSON in the house format: one writer for every JSON the program prints or stores.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/indexed_map.h"

namespace tarvinel {

// Objects keep their members in insertion order, so a record's JSON follows the record's order;
// members a record omits are simply not inserted. Lookups in large objects are hashed.
using Json = nlohmann::basic_json<IndexedMap>;

// Indented by two spaces per level (no prefix) or compact; strings escaped with "<", ">" and "&"
// written as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and invalid UTF-8 replaced by U+FFFD.
// No final newline.
std::string encodeJSON(const Json& value, bool indent = true);
// The string as encodeJSON writes one, quotes and all: for output written without a Json.
void appendJSONString(std::string& out, std::string_view s);

// The writer of every JSON output: the indented encoding followed by one newline.
Result<void> printJSON(std::ostream& out, const Json& value);

// Far deeper than any real document; copying and destroying a value recurse once per level,
// so deeper text is refused before it is parsed.
inline constexpr int kMaxJSONDepth = 512;

// Parses JSON text; a syntax error comes back as an Error with the parser's description, and
// text nesting arrays and objects more than kMaxJSONDepth levels deep is refused.
Result<Json> parseJSON(std::string_view text);

// The member, or null when the value is not an object or lacks it. A const Json's operator[]
// must never be asked for a member that may be missing: it does not check.
const Json& jsonMember(const Json& object, std::string_view member);

// Typed reads of an object member that treat a missing or null member as absent and any other
// wrong type as an error naming the member.
Result<std::string> jsonString(const Json& object, std::string_view member);
Result<bool> jsonBool(const Json& object, std::string_view member);

}  // namespace tarvinel
