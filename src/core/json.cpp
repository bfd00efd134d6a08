/*
 * Writes Json values as text by a recursive walk and reads text back through the nlohmann parser.
 * The walk appends to one string handed down through the calls, so no level builds a string of its
 * own, and member names and string values share one escaping routine. Reading scans the raw text
 * for its nesting first, then parses, and turns the parser's exceptions into Result errors. The
 * member readers at the end look members up with find, so asking for a missing one neither inserts
 * it nor fails.
 */
#include "core/json.h"

#include <cerrno>
#include <cstring>

#include <utf8proc.h>

#include "core/text.h"

namespace tarvinel {

namespace {

// Four digits hold values up to 0xffff; appendHex would drop higher bits. The callers pass ASCII
// characters, U+2028 and U+2029 only.
void appendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  appendHex(out, value, 4);
}

// Walks the bytes: ASCII is handled by the switch, anything else is decoded as UTF-8 and copied
// unchanged unless it is invalid or one of the two escaped separators.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20)
            appendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    // Only one byte is skipped, so decoding resumes at the next. A three-byte sequence cut off
    // after e2 82 therefore gives two replacement characters.
    if (n <= 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      appendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s, i, static_cast<std::size_t>(n));
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
}

// depth is that of the line about to start: a container's elements pass depth + 1, its closing
// bracket passes the container's own depth.
void newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Recurses once per nesting level, so the depth of the value bounds the stack used. With indent,
// {"a":[1]} puts "a" after two spaces and 1 after four; without it the text has no whitespace
// between tokens.
void encode(std::string& out, const Json& v, bool indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    // A whole float is written without a point, 3.0 as 3, so parsing the text again gives an
    // integer.
    case Json::value_t::number_float: out += formatFloatJSON(v.get<double>()); break;
    case Json::value_t::string: appendString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      // Handled apart so that an empty array stays on one line; the code below would put a line
      // break between its brackets.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        encode(out, item, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        appendString(out, key);
        out += indent ? ": " : ":";
        encode(out, item, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      break;
    }
    default: out += "null";  // binary values and discarded parses are never produced by our records
  }
}

// A number found where a string is wanted under "name" gives: json: cannot unmarshal number into
// member "name" of type string.
std::string typeMismatch(std::string_view member, const Json& v, std::string_view want) {
  return strprintf("json: cannot unmarshal %s into member %q of type %s", v.type_name(), std::string(member),
                   std::string(want));
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) { appendString(out, s); }

std::string encodeJSON(const Json& value, bool indent) {
  std::string out;
  encode(out, value, indent, 0);
  return out;
}

Result<void> printJSON(std::ostream& out, const Json& value) {
  std::string text = encodeJSON(value, true);
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the check, so that a failure to write buffered text shows up in this result and
  // not in some later call.
  out.flush();
  // The stream itself reports only that it failed; EIO stands in when errno holds no cause.
  if (!out) return fail(Error::sys("write", "", errno != 0 ? errno : EIO));
  return {};
}

namespace {

// The first nesting level past the limit, found by a scan that skips over strings; nothing
// is built for text that nests too deeply.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over whatever it is, so \" does not end the
      // string, while in \\" the second backslash is used up and the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 512, the 512th open bracket passes and the 513th ends the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parseJSON(std::string_view text) {
  // Comes before the parse because Json::parse would already have built the deep value by the time
  // its depth could be measured.
  if (nestsDeeperThan(text, kMaxJSONDepth)) return fail(errorf("JSON nests deeper than %d levels", kMaxJSONDepth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string msg = e.what();
    if (auto close = msg.find("] "); msg.starts_with("[json.exception.") && close != std::string::npos) {
      msg.erase(0, close + 2);
    }
    return fail(Error(msg));
  }
}

const Json& jsonMember(const Json& object, std::string_view member) {
  // One shared null serves as the answer for every absent member, which lets the function return a
  // reference. A reference to a member that is found lives only as long as the object leaves it in
  // place.
  static const Json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(member);
  return it == object.end() ? absent : *it;
}

// Absent, null and "" all come back as an empty string, so a caller that must tell them apart has
// to look at the member itself. On a value that is not an object, find gives end(), which counts
// as absent too.
Result<std::string> jsonString(const Json& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(typeMismatch(member, *it, "string"));
  return it->get<std::string>();
}

Result<bool> jsonBool(const Json& object, std::string_view member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(typeMismatch(member, *it, "bool"));
  return it->get<bool>();
}

}  // namespace tarvinel
