/*
 * Checks the JSON layer by turning values into text and text into values. The writer tests compare
 * whole outputs, so spacing, escapes and member order are all fixed. The reader tests cover failed
 * parses, typed lookup, the nesting limit and the order of object members through erasing and
 * adding.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.h"

namespace tarvinel {
namespace {

TEST(JSONWriter, IndentedHouseFormat) {
  Json v{{"name", "a<b>&c"},
         {"list", Json::array({1, 2})},
         {"empty", Json::array()},
         {"obj", Json::object()},
         {"nested", Json{{"ok", true}, {"n", nullptr}}},
         {"f", 1.5}};
  std::ostringstream out;
  ASSERT_TRUE(printJSON(out, v));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"ok\": true,\n"
            "    \"n\": null\n"
            "  },\n"
            "  \"f\": 1.5\n"
            "}\n");
}

TEST(JSONWriter, EscapesAndRepairsStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"tab\there", "\"tab\\there\""},
      {"quote\" back\\", "\"quote\\\" back\\\\\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeJSON(Json(in), false), want);
  EXPECT_EQ(encodeJSON(Json{{"error", Json{{"code", "x"}, {"message", "m"}}}}, false),
            "{\"error\":{\"code\":\"x\",\"message\":\"m\"}}");
}

TEST(JSONReader, ParsesAndReportsErrorsAndTypes) {
  auto ok = parseJSON("{\"a\": \"b\", \"n\": null, \"i\": 3}");
  ASSERT_TRUE(ok);
  // A null or missing member reads as an empty string, while a member of another type, such as the
  // number 3, is an error.
  EXPECT_EQ(*jsonString(*ok, "a"), "b");
  EXPECT_EQ(*jsonString(*ok, "n"), "");
  EXPECT_EQ(*jsonString(*ok, "missing"), "");
  EXPECT_FALSE(jsonString(*ok, "i"));

  auto bad = parseJSON("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("parse error at line 1", 0), 0u) << bad.error().text();
}

// Repeats the opening text and then the closing one: nested(2) gives [[]].
std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSONReader, RefusesNestingPastTheLimit) {
  EXPECT_TRUE(parseJSON(nested(kMaxJSONDepth)));
  EXPECT_TRUE(parseJSON("{\"a\": \"" + std::string(5000, '[') + "\\\"[\"}"))
      << "brackets and escaped quotes inside strings do not nest";
  // In the object case the innermost member has no value, so the depth must be reported before
  // that syntax error.
  const std::string tooDeep[] = {
      nested(kMaxJSONDepth + 1),
      nested(kMaxJSONDepth + 1, "{\"a\":", "}"),
      // What crashed every reader: tens of thousands of levels followed by another member.
      "{\"models\": " + nested(60000) + ", \"x\": 1}",
  };
  for (const auto& text : tooDeep) {
    auto r = parseJSON(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "JSON nests deeper than 512 levels");
  }
}

// Objects keep insertion order whether they are small (searched) or large (hashed), and the
// hash index follows erasures and later additions.
TEST(JSONObjects, KeepOrderAndFindMembersAcrossTheIndexThreshold) {
  // The sizes lie on both sides of 16 and right at it, so small and large objects must behave
  // alike.
  for (int n : {3, 15, 16, 17, 200}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    // Keys are written from high to low, so for n = 3 the text is {"k2":2,"k1":1,"k0":0} and
    // sorting would show.
    for (int i = n - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
    auto j = parseJSON(text);
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->size(), static_cast<std::size_t>(n));
    EXPECT_EQ(j->begin().key(), "k" + std::to_string(n - 1));  // the text's order, not sorted
    for (int i = 0; i < n; ++i) EXPECT_EQ((*j)["k" + std::to_string(i)], i);
    EXPECT_FALSE(j->contains("k" + std::to_string(n)));

    // Erases from the middle, k1 when n is 3, so the members after it must still be found.
    j->erase("k" + std::to_string(n / 2));
    EXPECT_FALSE(j->contains("k" + std::to_string(n / 2)));
    for (int i = 0; i < n; ++i) {
      if (i != n / 2) {
        EXPECT_EQ(j->at("k" + std::to_string(i)), i) << i;
      }
    }
    (*j)["added"] = true;
    (*j)["k0"] = "replaced";
    // Replacing k0 keeps its place, so the new member is last. One erased and one added brings the
    // size back to n.
    EXPECT_EQ(std::prev(j->end()).key(), "added");
    EXPECT_EQ((*j)["k0"], "replaced");
    EXPECT_EQ(j->size(), static_cast<std::size_t>(n));
  }
  // A repeated member keeps its first place and its last value, as before.
  auto dup = parseJSON(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(encodeJSON(*dup, false), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace tarvinel
