/*
 * Pins down the exact text the core helpers produce: quoting and escaping, float and duration
 * forms, strprintf and the small string functions. Each is called directly and compared with
 * literal output, mostly from tables of input and expected result. Non-ASCII input is spelled as
 * byte escapes, so the rows show where bytes and characters part ways.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/format.h"
#include "core/text.h"

namespace tarvinel {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeDoubleQuotedLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"qwen3:8b", "\"qwen3:8b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable stays
      {"\xe2\x80\x8b", "\"\\u200b\""},                                       // zero-width space
      {"bad\xff", "\"bad\\xff\""},                                           // invalid UTF-8
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                               // encoded surrogate
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(EscapeControls, OnlyWhatATerminalWouldObey) {
  // Unlike quote(), this leaves double quotes and backslashes alone, so its output cannot be
  // turned back into the input without ambiguity. The C1 literal is split in two because a hex
  // escape would otherwise swallow the digits of "31m".
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/me/Models/qwen3", "/Users/me/Models/qwen3"},
      {"\x1b]0;PWNED\a\x1b[2J", "\\x1b]0;PWNED\\a\\x1b[2J"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // C1 control sequence introducer
      {"say \"hi\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80", "say \"hi\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << in;
  // The second argument lists controls to let through: newline and tab stay, while ESC and the
  // carriage return are still escaped.
  EXPECT_EQ(escapeControls("Did you mean this?\n\tstate\x1b[2J\r", "\n\t"), "Did you mean this?\n\tstate\\x1b[2J\\r");
}

TEST(FloatText, ShortestDigitsInBothForms) {
  // The exponent form starts at 1e6 here and has at least two exponent digits; 123456 is still
  // written plainly.
  const std::pair<double, std::string> shortest[] = {
      {0.5, "0.5"},       {123456.0, "123456"}, {1e6, "1e+06"},    {1.5e-7, "1.5e-07"},
      {0.0001, "0.0001"}, {-2.25, "-2.25"},     {1e300, "1e+300"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : shortest) EXPECT_EQ(formatFloatShortest(v), want) << v;
  // The JSON form stays plain up to 1e20, switches at 1e21, and does not pad the exponent: e-7,
  // not e-07.
  const std::pair<double, std::string> json[] = {
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {123.25, "123.25"}, {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : json) EXPECT_EQ(formatFloatJSON(v), want) << v;

  struct Parse {
    std::string text;
    std::errc ec;
    double value;
  };
  // Overflow is an error but underflow quietly gives 0. The whole text must be the number: a
  // leading space, a trailing letter or a hex prefix is refused.
  const Parse parses[] = {
      {"0.25", std::errc(), 0.25},
      {"1e3", std::errc(), 1000},
      {"-7", std::errc(), -7},
      {"1e400", std::errc::result_out_of_range, 0},
      {"1e-400", std::errc(), 0},
      {"inf", std::errc(), HUGE_VAL},
      {"", std::errc::invalid_argument, 0},
      {"1.5x", std::errc::invalid_argument, 0},
      {"0x10", std::errc::invalid_argument, 0},
      {" 1", std::errc::invalid_argument, 0},
  };
  for (const auto& p : parses) {
    double v = 0;
    EXPECT_EQ(parseFloat(p.text, v), p.ec) << p.text;
    // The value column counts only for rows that parse; what v holds after a failure is left
    // unchecked.
    if (p.ec == std::errc()) {
      EXPECT_EQ(v, p.value) << p.text;
    }
  }
}

TEST(FormatDuration, HoursMinutesSecondsWithoutDays) {
  // Hours do not roll over into days, and zero units after the first are kept, as in 30h0m1s.
  // Below a second the unit shrinks to fit, so 1500us reads 1.5ms.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {2h + 3min + 4s, "2h3m4s"},
      {30h + 1s, "30h0m1s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {1min + 100ms, "1m0.1s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

TEST(FloatForms, ShortestAndJSON) {
  // The same value in both forms, to show where they part: 1e-05 and 1e6 have an exponent only in
  // the shortest form, 1e-7 and 1e21 in both.
  const std::tuple<double, std::string, std::string> cases[] = {
      {1, "1", "1"},
      {1.5, "1.5", "1.5"},
      {1e-05, "1e-05", "0.00001"},
      {1e6, "1e+06", "1000000"},
      {123456, "123456", "123456"},
      {0.0001, "0.0001", "0.0001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& [v, shortest, json] : cases) {
    EXPECT_EQ(formatFloatShortest(v), shortest);
    EXPECT_EQ(formatFloatJSON(v), json);
  }
}

TEST(Strprintf, VerbsFlagsAndWidths) {
  EXPECT_EQ(strprintf("%-24s %s", "qwen3:8b", "/m"), "qwen3:8b                 /m");
  // Width covers the whole number: 1.50 takes four of the seven columns, so three spaces precede
  // it.
  EXPECT_EQ(strprintf("%-36s %7.2f GiB  %s", "a", 1.5, ""), "a                                       1.50 GiB  ");
  EXPECT_EQ(strprintf("model %q is not registered", "x y"), "model \"x y\" is not registered");
  EXPECT_EQ(strprintf("Metal: %t   Rosetta: %t", true, false), "Metal: true   Rosetta: false");
  EXPECT_EQ(strprintf("%.1f GiB", 15.96), "16.0 GiB");
  EXPECT_EQ(strprintf("accepts %d arg(s), received %d", 1, 0), "accepts 1 arg(s), received 0");
  EXPECT_EQ(strprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042");
  EXPECT_EQ(strprintf("%x %s", 255u, std::string("ok")), "ff ok");
  EXPECT_EQ(strprintf("100%% %v %v", 2.5, true), "100% 2.5 true");
  // Widths count characters, not bytes.
  EXPECT_EQ(strprintf("%-4s|", "\xc3\xa9"), "\xc3\xa9   |");
  // Precision counts characters too, so two whole two-byte characters remain and none is cut in
  // half.
  EXPECT_EQ(strprintf("%.2s", "\xc3\xa9\xc3\xa9\xc3\xa9"), "\xc3\xa9\xc3\xa9");
  // Mistakes show in the text rather than crash.
  EXPECT_EQ(strprintf("%s and %s", "one"), "one and %!s(MISSING)");
  // A surplus argument is appended with its type and value.
  EXPECT_EQ(strprintf("%s", "a", 7), "a%!(EXTRA int=7)");
}

TEST(TextHelpers, TrimSplitJoinAndDistance) {
  EXPECT_EQ(trimSpace(" \t15.1\n"), "15.1");
  EXPECT_EQ(trimSpace("\n \n"), "");
  // Adjacent separators yield an empty piece; none is dropped.
  EXPECT_EQ(split("15..1", '.'), (std::vector<std::string>{"15", "", "1"}));
  EXPECT_EQ(join({"a", "b"}, " "), "a b");
  // ULL keeps the product, 3221225472, out of 32-bit int range trouble; half of it is 1.5 GiB.
  EXPECT_EQ(gib(1073741824ULL * 3 / 2), 1.5);
  EXPECT_EQ(editDistance("doctr", "doctor"), 1u);
  // Four bytes, three characters: the invalid \xff counts as one.
  EXPECT_EQ(runeCount("a\xc3\xa9\xff"), 3u);
}

}  // namespace
}  // namespace tarvinel
