#include "server/routed_fields.h"

namespace tarvinel::server {

namespace {

// Checks a body by the JSON grammar, keeping the top object's "model". Every byte outside a
// string is grammar; inside one, printable ASCII and the one-letter escapes. What it cannot be
// sure of (a \u escape, a byte of UTF-8, an escape in a key or the model, a "keep_alive", a
// number near a double's limits, deep nesting) makes it give up, as does any fault: the full
// reading then decides.
class PlainReader {
 public:
  explicit PlainReader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  std::optional<std::string_view> model() {
    space();
    if (!at('{') || !object(1)) return std::nullopt;
    space();
    if (p_ != end_ || !model_) return std::nullopt;
    return model_;
  }

 private:
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // At an opening quote: the text up to the closing one, and whether it holds an escape.
  bool string(std::string_view& text, bool& escaped) {
    const char* begin = ++p_;
    escaped = false;
    for (; p_ != end_; ++p_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text = std::string_view(begin, static_cast<std::size_t>(p_++ - begin));
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        escaped = true;
        if (++p_ == end_ || std::string_view("\"\\/bfnrt").find(*p_) == std::string_view::npos) return false;
      }
    }
    return false;
  }

  bool digits() {
    const char* begin = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != begin;
  }

  // A number by the grammar, and small enough to be sure it is finite as a double (the library
  // refuses one that is not): at most 200 digits before the point and 2 in the exponent.
  bool number() {
    if (at('-')) ++p_;
    const char* whole = p_;
    if (at('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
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

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A value inside a container at depth.
  bool value(int depth) {
    if (p_ == end_) return false;
    std::string_view text;
    bool escaped = false;
    switch (*p_) {
      case '{': return depth < internal::kPlainDepth && object(depth + 1);
      case '[': return depth < internal::kPlainDepth && array(depth + 1);
      case '"': return string(text, escaped);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // After an element: past the container's close (more false) or past a comma (more true);
  // false at anything else.
  bool next(char close, bool& more) {
    space();
    more = at(',');
    if (!more && !at(close)) return false;
    ++p_;
    space();
    return true;
  }

  // At an opening bracket: past it, and past the close too when the container is empty.
  bool opensEmpty(char close) {
    ++p_;
    space();
    if (!at(close)) return false;
    ++p_;
    return true;
  }

  bool array(int depth) {
    for (bool more = !opensEmpty(']'); more;) {
      if (!value(depth) || !next(']', more)) return false;
    }
    return true;
  }

  bool object(int depth) {
    for (bool more = !opensEmpty('}'); more;) {
      std::string_view key;
      bool escaped = false;
      if (!at('"') || !string(key, escaped) || escaped) return false;
      space();
      if (!at(':')) return false;
      ++p_;
      space();
      if (!member(depth, key) || !next('}', more)) return false;
    }
    return true;
  }

  // The value of the member key of an object at depth.
  bool member(int depth, std::string_view key) {
    if (depth > 1 || (key != "model" && key != "keep_alive")) return value(depth);
    if (key == "keep_alive") return false;
    std::string_view text;
    bool escaped = false;
    if (!at('"') || !string(text, escaped) || escaped) return false;
    model_ = text;  // a later one wins
    return true;
  }

  const char* p_;
  const char* end_;
  std::optional<std::string_view> model_;
};

// Follows the library's parse with a depth count, keeping the top object's two members.
class RoutedReader : public nlohmann::json_sax<Json> {
 public:
  RoutedFields fields;

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) target_ = k == "model" ? &fields.model : k == "keep_alive" ? &fields.keepAlive : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value at the top object's level lands in the member just named, if it is one of ours.
  bool value(Json v) {
    if (depth_ == 0) return false;  // the body is not an object
    if (depth_ == 1 && target_ != nullptr) *target_ = std::move(v);
    return true;
  }
  bool open(Json empty) {
    if (depth_ == 0 && !empty.is_object()) return false;
    if (depth_ > 0 && !value(std::move(empty))) return false;
    return ++depth_ <= kMaxJSONDepth;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::optional<Json>* target_ = nullptr;
};

}  // namespace

namespace internal {

std::optional<std::string_view> plainModel(std::string_view body) { return PlainReader(body).model(); }

std::optional<RoutedFields> parsedFields(std::string_view body) {
  RoutedReader reader;
  if (!Json::sax_parse(body.begin(), body.end(), &reader)) return std::nullopt;
  return std::move(reader.fields);
}

}  // namespace internal

std::optional<RoutedFields> routedFields(std::string_view body) {
  if (auto model = internal::plainModel(body)) return RoutedFields{Json(std::string(*model)), std::nullopt};
  return internal::parsedFields(body);
}

}  // namespace tarvinel::server
