/*
 * Converts numbers, durations and times to text and some of them back, escapes text for display,
 * and holds small string helpers. Float output rests on shortestDecimal, whose digits and exponent
 * fixed and scientific lay out; formatFloatShortest and formatFloatJSON choose between the two
 * layouts by the size of the value. Code that walks UTF-8 decodes through decodeRune and takes an
 * invalid byte as one unit, so it moves on over any input. Nothing is kept between calls, but
 * formatTimeRFC3339 depends on the process's local time zone.
 */
#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fast_float/fast_float.h>
#include <fmt/format.h>
#include <utf8proc.h>

namespace tarvinel {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space are printable.
bool isPrintable(utf8proc_int32_t r) {
  // Other spaces, such as U+00A0, belong to a separator category that is not listed below, so
  // quote escapes them.
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

// Decodes one code point; returns its length in bytes, or 0 for an invalid byte.
std::size_t decodeRune(std::string_view s, std::size_t i, utf8proc_int32_t& r) {
  // The length passed is what remains of s, so a sequence cut off by the end of the text is
  // invalid and is not read past it.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &r);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void appendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  appendHex(out, value, digits);
}

// Appends the fraction v/10^prec without trailing zeros (and without the point when it is all
// zeros); returns v with those digits removed.
std::uint64_t appendFraction(std::string& out, std::uint64_t v, int prec) {
  // Digits come off the low end and are put in front; print turns on at the first non-zero one,
  // which drops the trailing zeros. With v = 1500000 and prec = 6 this appends ".5" and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

// The shortest digits that read back as |v| (non-zero and finite), and the decimal exponent of
// the first: |v| = d.ddd × 10^exponent.
struct ShortestDecimal {
  std::string digits;
  int exponent = 0;
};

ShortestDecimal shortestDecimal(double v) {
  // fmt prints the shortest round-trip text, in fixed or exponent form by its own rule; the
  // digits and the exponent are read back from whichever form it chose.
  std::string text = fmt::format("{}", std::fabs(v));
  ShortestDecimal d;
  std::string_view mantissa = text;
  int shift = 0;
  if (auto e = text.find('e'); e != std::string::npos) {
    mantissa = std::string_view(text).substr(0, e);
    // atoi takes the sign along: "+21" gives 21 and "-07" gives -7.
    shift = std::atoi(text.c_str() + e + 1);
  }
  auto point = mantissa.find('.');
  int integerDigits = static_cast<int>(point == std::string_view::npos ? mantissa.size() : point);
  for (char c : mantissa) {
    if (c != '.') d.digits += c;
  }
  // v must not be zero, so that a non-zero digit is there to be found.
  auto lead = d.digits.find_first_not_of('0');
  d.digits.erase(0, lead);
  // For 0.00012 the digits are 000012 with one before the point and four leading zeros: 1 - 1 - 4
  // + 0 = -4, so the value is 1.2 × 10^-4. For 1200 it is 4 - 1 = 3, and the loop below shortens
  // the digits to 12.
  d.exponent = integerDigits - 1 - static_cast<int>(lead) + shift;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

int decimalExponent(double v) { return shortestDecimal(v).exponent; }

// "d.ddde-07" (twoDigitExponent) or "d.ddde-7".
std::string scientific(double v, bool twoDigitExponent) {
  // Zero has no first digit here, so callers handle it before. -1.5e-7 comes out as -1.5e-07 or
  // -1.5e-7.
  ShortestDecimal d = shortestDecimal(v);
  std::string s = std::signbit(v) ? "-" : "";
  s += d.digits[0];
  if (d.digits.size() > 1) {
    s += '.';
    // The 1 is a position and not a count: this appends everything from the second digit on.
    s.append(d.digits, 1);
  }
  s += d.exponent < 0 ? "e-" : "e+";
  int e = std::abs(d.exponent);
  if (twoDigitExponent && e < 10) s += '0';
  s += std::to_string(e);
  return s;
}

// The shortest digits in positional form, zeros filling in up to the point.
std::string fixed(double v) {
  // Zero is answered here because shortestDecimal cannot take it; the sign of -0 is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  ShortestDecimal d = shortestDecimal(v);
  std::string s = std::signbit(v) ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  // Three layouts by where the point falls. 0.00012 has exponent -4, so three zeros go between the
  // point and 12. 1200 has digits 12 and exponent 3, so two zeros follow them. 12.5 has digits 125
  // and exponent 1, so the point goes after the second digit.
  if (d.exponent < 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    s += d.digits;
  } else if (d.exponent + 1 >= n) {
    s += d.digits;
    s.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    s.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    s += '.';
    s.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
  return s;
}

// \n, \x1b, \u200e and the like, as %q writes a character it does not show.
void appendRuneEscape(std::string& out, utf8proc_int32_t r) {
  switch (r) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (r < ' ' || r == 0x7f) {
        appendHexEscape(out, 'x', static_cast<std::uint32_t>(r), 2);
      } else if (r < 0x10000) {
        appendHexEscape(out, 'u', static_cast<std::uint32_t>(r), 4);
      } else {
        appendHexEscape(out, 'U', static_cast<std::uint32_t>(r), 8);
      }
  }
}

// Appends text with what a terminal would not show as itself escaped: invalid bytes and, when
// quoting, every unprintable character and the quote and backslash; otherwise only control
// characters.
void appendEscaped(std::string& out, std::string_view text, bool quoting, std::string_view keep = {}) {
  // Each round takes either a run of plain ASCII or one character or invalid byte, and moves i
  // past it.
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII, which stays as it is, in one append.
    std::size_t run = i;
    while (run < text.size()) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c > 0x7E || (quoting && (c == '"' || c == '\\'))) break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    utf8proc_int32_t r = 0;
    std::size_t n = decodeRune(text, i, r);
    if (n == 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    // The run above stops at these two only when quoting, so without it a backslash passes through
    // unescaped, and the result cannot be turned back into the text with certainty.
    if (quoting && (r == '"' || r == '\\')) {
      out += '\\';
      // The r < 0x80 test in the next condition limits keep to ASCII: a larger code point cast to
      // char would be cut down to a byte that might match by accident. Quoting ignores keep.
      out += static_cast<char>(r);
    } else if (quoting ? isPrintable(r)
                       : !isControlCharacter(static_cast<char32_t>(r)) ||
                             (r < 0x80 && keep.find(static_cast<char>(r)) != std::string_view::npos)) {
      out.append(text.substr(i, n));
    } else {
      appendRuneEscape(out, r);
    }
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false, keep);
  return out;
}

// The unit follows the magnitude. Below a second one unit is used, so 1500000 ns is 1.5ms; from a
// second up the parts are put together from the right, so 65 s is 1m5s and 3600 s is 1h0m0s. Hours
// are the largest unit and are not split into days.
std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // The magnitude of INT64_MIN does not fit in int64, so work unsigned.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    u = appendFraction(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    // Nine places turn u from nanoseconds into whole seconds, with the fraction kept aside for the
    // seconds part.
    u = appendFraction(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string formatTimeRFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so times before 1970 need a step down: -1 ns gives second 0 and
  // fraction -1, which becomes second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac != 0) {
    char digits[16];
    // The zero padding to nine digits keeps the places right: 5000000 ns prints as 005000000 and
    // is then trimmed to .005.
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[48];
  // The sign is written apart from the absolute value, so -12600 seconds gives -03:30 and both
  // parts stay positive.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                (std::labs(offset) % 3600) / 60);
  return out + zone;
}

std::optional<std::chrono::system_clock::time_point> parseTimeRFC3339(std::string_view text) {
  // The text of kZeroTime stands for no time, so it comes back the same way as text that cannot be
  // read.
  if (text == kZeroTime) return std::nullopt;
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // %n stores how many characters were read without counting as a field, hence the 6; the fraction
  // and the zone are taken from that place on.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
  long long nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    int digits = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
      // Digits past the ninth are stepped over and dropped. A shorter fraction is scaled up below:
      // .25 gives 25 after two digits, then seven more factors of ten make 250000000.
      if (digits < 9) nanos = nanos * 10 + (rest[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
    rest.remove_prefix(i);
  }
  long offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = std::atoi(std::string(rest.substr(1, 2)).c_str());
    int m = std::atoi(std::string(rest.substr(4, 2)).c_str());
    offset = (h * 3600 + m * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    // A time without a zone is refused and not taken as local time.
    return std::nullopt;
  }
  // timegm reads the fields as UTC whatever the local zone is, and subtracting the offset corrects
  // them: 12:00 at +02:00 is 10:00 UTC.
  std::time_t secs = timegm(&tm) - offset;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// The factor is 2^-30: 1610612736 bytes give 1.5.
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) * 9.313225746154785e-10; }

std::errc parseFloat(std::string_view text, double& out) {
  if (text.empty()) return std::errc::invalid_argument;
  auto [ptr, ec] = fast_float::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the whole text: "12px" stops at the p and is invalid. out may have been
  // written by then, so it counts only when the result is std::errc().
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::errc::invalid_argument;
  if (std::isinf(out)) {
    // "inf" and "infinity" are numbers as written; a finite text that became infinite is not.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (!digits.empty() && (digits[0] == 'i' || digits[0] == 'I')) return std::errc();
    return std::errc::result_out_of_range;
  }
  return std::errc();
}

// NaN, the infinities and zero are answered first, since decimalExponent needs a finite value
// other than zero. 123456 has exponent 5 and stays as it is; 1000000 has exponent 6 and becomes
// 1e+06.
std::string formatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  int exponent = decimalExponent(v);
  // The %g rule with shortest digits decides on precision 6: the exponent form below 1e-4 and
  // from 1e+06 up.
  if (exponent < -4 || exponent >= 6) return scientific(v, true);
  return fixed(v);
}

std::string formatFloatJSON(double v) {
  double a = std::fabs(v);
  // Zero is excluded so that it goes to fixed and not to scientific, which cannot take it. 1e20 is
  // written out in full and 1e21 as 1e+21; 0.000001 stays positional and 1e-7 keeps its one-digit
  // exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return scientific(v, false);
  return fixed(v);
}

// The result is a view into s and must not outlive its characters. Only ASCII whitespace is
// trimmed.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Only A to Z change, whatever the locale; the bytes of UTF-8 sequences are 0x80 or above and stay
// intact.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// There is one part more than there are separators: "a,,b" gives a, an empty part and b, and an
// empty text gives one empty part. join with the same separator restores the text.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    // With no separator left, pos is npos and the count is far too large; substr cuts it to the
    // end of the text.
    parts.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Writes exactly that many digits, the highest first: 0x1f with 4 gives 001f. Higher bits are
// dropped, and more than 16 digits would shift past the 64 bits of value.
void appendHex(std::string& out, std::uint64_t value, int digits, bool upper) {
  const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += table[(value >> shift) & 0xF];
}

// The result is never 0, so a loop that steps by it always moves on, even over invalid bytes.
std::size_t runeLength(std::string_view s, std::size_t i) {
  utf8proc_int32_t r = 0;
  std::size_t n = decodeRune(s, i, r);
  return n == 0 ? 1 : n;
}

// Counts code points and not what is seen as one character: an e followed by a combining accent
// counts as 2. An invalid byte counts as 1.
std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t r = 0;
    std::size_t n = decodeRune(s, i, r);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Levenshtein distance without regard to ASCII case, keeping two rows of the table instead of all
// of it: "Kitten" and "sitting" are 3 apart. It compares bytes, so putting é in place of e costs
// 2.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::string x = toLower(a), y = toLower(b);
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  // The row for an empty x: reaching the first j bytes of y takes j insertions.
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      // The three choices are dropping a byte of x, adding one of y, and replacing or keeping the
      // current one.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap has left the last finished row in prev. With an empty x the loop never ran, and this
  // is the length of y.
  return prev[y.size()];
}

}  // namespace tarvinel
