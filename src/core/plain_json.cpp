/*
 * Checks JSON text by recursive descent with one cursor, p_, that only moves forward. value picks
 * the routine from the first character; object and array loop over their elements with next, and
 * object hands each member to the virtual member, where a derived reader can take the value
 * itself. A value that passes leaves p_ just behind it, which next relies on to find the comma or
 * the close. A check that fails leaves p_ wherever it stopped, so the reading cannot be resumed
 * from there.
 */
#include "core/plain_json.h"

namespace tarvinel {

void PlainJSON::space() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// At the lead byte of a UTF-8 sequence: past the sequence when it is well formed (no overlong
// form, no surrogate, nothing past U+10FFFF).
bool PlainJSON::utf8() {
  auto c = static_cast<unsigned char>(*p_);
  // 0xc0 and 0xc1 could only begin overlong forms and lead bytes above 0xf4 only values past
  // U+10FFFF, so they get -1, as a stray continuation byte does.
  int more = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : -1;
  if (more < 0 || end_ - p_ <= more) return false;
  auto second = static_cast<unsigned char>(p_[1]);
  // Four lead bytes narrow the range of the second byte. After 0xed it ends at 0x9f, since ed a0
  // 80 would encode the surrogate U+D800; after 0xe0 it starts at 0xa0, as anything lower is
  // overlong.
  unsigned char low = 0x80, high = 0xbf;
  if (c == 0xe0) low = 0xa0;
  if (c == 0xed) high = 0x9f;
  if (c == 0xf0) low = 0x90;
  if (c == 0xf4) high = 0x8f;
  if (second < low || second > high) return false;
  for (int i = 2; i <= more; ++i) {
    if ((static_cast<unsigned char>(p_[i]) & 0xc0) != 0x80) return false;
  }
  // Stops on the last byte of the sequence, because the loop in string steps over one more.
  p_ += more;
  return true;
}

// At the 'u' of \uXXXX: on its last digit, when the four are hexadecimal and not a surrogate,
// or on the last of a pair's second escape (a high surrogate then a low one), as Python's JSON
// writes a character past U+FFFF.
bool PlainJSON::unicodeEscape() {
  auto hex4 = [&](const char* at) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = at[i];
      unsigned d = h >= '0' && h <= '9'   ? unsigned(h - '0')
                   : h >= 'a' && h <= 'f' ? unsigned(h - 'a' + 10)
                   : h >= 'A' && h <= 'F' ? unsigned(h - 'A' + 10)
                                          : 16;
      // 0x110000 marks a digit that is not hexadecimal. It lies above every range tested below, so
      // both callers refuse it without a check of their own.
      if (d == 16) return 0x110000U;
      v = v << 4 | d;
    }
    return v;
  };
  if (end_ - p_ < 5) return false;
  unsigned v = hex4(p_ + 1);
  if (v > 0xffff || (v >= 0xdc00 && v <= 0xdfff)) return false;
  if (v < 0xd800 || v > 0xdbff) {
    p_ += 4;
    return true;
  }
  if (end_ - p_ < 11 || p_[5] != '\\' || p_[6] != 'u') return false;
  unsigned low = hex4(p_ + 7);
  if (low < 0xdc00 || low > 0xdfff) return false;
  p_ += 10;
  return true;
}

// text is a view into the input with escapes left undecoded, so a caller that needs the real
// characters must look at escaped.
bool PlainJSON::string(std::string_view& text, bool& escaped) {
  const char* begin = ++p_;
  escaped = false;
  for (; p_ != end_; ++p_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      text = std::string_view(begin, static_cast<std::size_t>(p_++ - begin));
      return true;
    }
    if (c < 0x20 || (c >= 0x80 && (!wide_ || !utf8()))) return false;
    if (c == '\\') {
      escaped = true;
      if (++p_ == end_) return false;
      if (*p_ == 'u' && wide_) {
        if (!unicodeEscape()) return false;
      } else if (std::string_view("\"\\/bfnrt").find(*p_) == std::string_view::npos) {
        return false;
      }
    }
  }
  return false;
}

bool PlainJSON::digits() {
  const char* begin = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  return p_ != begin;
}

// Stops at the first character that does not fit, leaving the rest to the caller: of 01 it takes
// the 0, and next then refuses the 1.
bool PlainJSON::number() {
  if (at('-')) ++p_;
  const char* whole = p_;
  if (at('0')) {
    ++p_;
  } else if (!digits()) {
    return false;
  }
  // At most 200 whole digits and an exponent of at most 99 keep the value below 1e299, inside the
  // range of a double.
  if (p_ - whole > 200) return false;
  if (at('.') && (++p_, !digits())) return false;
  if (at('e') || at('E')) {
    ++p_;
    if (at('+') || at('-')) ++p_;
    const char* exponent = p_;
    if (!digits() || p_ - exponent > 2) return false;
  }
  return true;
}

bool PlainJSON::word(std::string_view w) {
  if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
  p_ += w.size();
  return true;
}

// The outermost object is at depth 1, so 32 containers inside one another pass and a 33rd gives
// up.
bool PlainJSON::value(int depth) {
  if (p_ == end_) return false;
  std::string_view text;
  bool escaped = false;
  switch (*p_) {
    case '{': return depth < kDepth && object(depth + 1);
    case '[': return depth < kDepth && array(depth + 1);
    case '"': return string(text, escaped);
    case 't': return word("true");
    case 'f': return word("false");
    case 'n': return word("null");
    default: return number();
  }
}

// p_ must already be past any space, or value fails on it.
bool PlainJSON::span(int depth, std::string_view& text) {
  const char* from = p_;
  if (!value(depth)) return false;
  text = std::string_view(from, static_cast<std::size_t>(p_ - from));
  return true;
}

bool PlainJSON::next(char close, bool& more) {
  space();
  more = at(',');
  if (!more && !at(close)) return false;
  ++p_;
  space();
  return true;
}

// A false here is no failure; it says that a first element has to follow.
bool PlainJSON::opensEmpty(char close) {
  ++p_;
  space();
  if (!at(close)) return false;
  ++p_;
  return true;
}

// A comma sets more, which makes another value compulsory, so [1,] fails at the bracket.
bool PlainJSON::array(int depth) {
  for (bool more = !opensEmpty(']'); more;) {
    if (!value(depth) || !next(']', more)) return false;
  }
  return true;
}

bool PlainJSON::memberName(std::string_view& key) {
  bool escaped = false;
  if (!at('"') || !string(key, escaped) || escaped) return false;
  space();
  if (!at(':')) return false;
  ++p_;
  space();
  return true;
}

// A member override must leave p_ just after the value it was given. Names are not remembered, so
// one that occurs twice reaches member twice.
bool PlainJSON::object(int depth) {
  for (bool more = !opensEmpty('}'); more;) {
    std::string_view key;
    if (!memberName(key) || !member(depth, key) || !next('}', more)) return false;
  }
  return true;
}

}  // namespace tarvinel
