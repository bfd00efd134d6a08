#include <gtest/gtest.h>

#include <tuple>

#include "core/cells.h"

namespace tarvinel {
namespace {

TEST(Cells, WidthCountsGraphemeClusters) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"Qwen3 8B", 8},
      {"日本語", 6},
      {"caf\u00e9", 4},                                   // precomposed
      {"cafe\u0301", 4},                                  // e and a combining acute: one cluster
      {"\U0001F44D", 2},                                  // thumbs up
      {"\U0001F44D\U0001F3FD", 2},                        // with a skin tone
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // a family joined by ZWJ
      {"\U0001F1EB\U0001F1F7", 2},                        // a flag: two regional indicators
      {"\u2764\uFE0F", 2},                                // a text heart in emoji presentation
      {"1\uFE0F\u20E3", 2},                               // a keycap
      {"\xff\xfe", 2},                                    // invalid bytes, one cell each
      {"a\tb", 2},                                        // control characters take no cell
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(cellWidth(text), width) << text;
}

TEST(Cells, TruncationAndPaddingKeepWholeClustersAndAgree) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::tuple<std::string, std::size_t, std::string, std::string> cases[] = {
      {"日本語", 5, "日本", "日本 "},
      {"日本語", 6, "日本語", "日本語"},
      {"cafe\u0301s", 4, "cafe\u0301", "cafe\u0301"},
      {family + "x", 1, "", " "},
      {family + "x", 3, family + "x", family + "x"},
      {"ab", 5, "ab", "ab   "},
      {"abc\xff", 3, "abc", "abc"},
  };
  for (const auto& [text, width, truncated, padded] : cases) {
    EXPECT_EQ(truncateCells(text, width), truncated) << text << " in " << width;
    EXPECT_EQ(padCells(text, width), padded) << text << " in " << width;
    EXPECT_EQ(cellWidth(padCells(text, width)), width) << text << " in " << width;
  }
}

}  // namespace
}  // namespace tarvinel
