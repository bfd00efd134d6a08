#include "server/routed_fields.h"

#include "core/plain_json.h"

namespace tarvinel::server {

namespace {

// Checks a body by the JSON grammar, keeping the top object's "model". Every byte outside a
// string is grammar; inside one, printable ASCII and the one-letter escapes. What it cannot be
// sure of (a \u escape, a byte of UTF-8, an escape in a key or the model, a "keep_alive", a
// number near a double's limits, deep nesting) makes it give up, as does any fault: the full
// reading then decides.
class PlainReader : public PlainJSON {
 public:
  explicit PlainReader(std::string_view body) : PlainJSON(body) {}

  std::optional<std::string_view> model() {
    space();
    if (!at('{') || !object(1)) return std::nullopt;
    space();
    if (!atEnd() || !model_) return std::nullopt;
    return model_;
  }

 private:
  // The value of the member key of an object at depth.
  bool member(int depth, std::string_view key) override {
    if (depth > 1 || (key != "model" && key != "keep_alive")) return value(depth);
    if (key == "keep_alive") return false;
    std::string_view text;
    bool escaped = false;
    if (!at('"') || !string(text, escaped) || escaped) return false;
    model_ = text;  // a later one wins
    return true;
  }

  std::optional<std::string_view> model_;
};
static_assert(PlainJSON::kDepth == internal::kPlainDepth);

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
