/*
 * Formats text from a printf-style string and a list of typed arguments, and builds the progress
 * texts for downloads on top of that. The main loop copies literal text, parses each directive
 * into a Spec and hands it with the next argument to the formatter for that argument's type.
 * Numbers mostly go to fmt with a rebuilt directive, while strings and booleans are padded here by
 * code points. Mistakes in the format appear as "%!" notes in the output instead of failing.
 */
#include "core/format.h"

#include <fmt/printf.h>

#include <chrono>
#include <cmath>

#include "core/text.h"

namespace tarvinel {

namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;

  // The spec rebuilt for fmt's printf with another verb.
  std::string printfSpec(char v) const {
    std::string s = "%";
    if (minus) s += '-';
    if (plus) s += '+';
    if (space) s += ' ';
    // Left alignment cancels zero padding, as in pad(), since zeros on the right would change a
    // number.
    if (zero && !minus) s += '0';
    if (sharp) s += '#';
    if (width >= 0) s += std::to_string(width);
    if (precision >= 0) s += "." + std::to_string(precision);
    s += v;
    return s;
  }
};

// Pads text to the width in code points; zero padding applies to the left only.
std::string pad(std::string text, const Spec& spec) {
  if (spec.width < 0) return text;
  // Counts code points, not bytes, so an accented letter takes one column of the width.
  std::size_t n = runeCount(text);
  if (n >= static_cast<std::size_t>(spec.width)) return text;
  std::string fill(static_cast<std::size_t>(spec.width) - n, spec.zero && !spec.minus ? '0' : ' ');
  return spec.minus ? text + fill : fill + text;
}

std::string truncateRunes(const std::string& text, int precision) {
  if (precision < 0) return text;
  std::size_t keep = 0;
  for (int count = 0; keep < text.size() && count < precision; ++count) {
    auto c = static_cast<unsigned char>(text[keep]);
    // The lead byte gives the length of the code point, so a cut never falls inside valid UTF-8:
    // "naïve" at precision 3 keeps 4 bytes, "naï".
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    keep = std::min(text.size(), keep + len);
  }
  return text.substr(0, keep);
}

std::string typeName(const FormatArg& arg) {
  // The cases follow the order of the alternatives in FormatArg and must change with it.
  switch (arg.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    default: return "bool";
  }
}

std::string formatText(const Spec& spec, const std::string& s) {
  switch (spec.verb) {
    case 's':
    case 'v':
    case 'w': return pad(truncateRunes(s, spec.precision), spec);
    // Truncates before quoting, so the precision counts the original characters and the closing
    // quote is never cut off.
    case 'q': return pad(quote(truncateRunes(s, spec.precision)), spec);
    case 'x':
    case 'X': {
      std::string hex;
      for (unsigned char c : s) hex += fmt::sprintf(spec.verb == 'x' ? "%02x" : "%02X", c);
      return pad(hex, spec);
    }
    default: return "%!" + std::string(1, spec.verb) + "(string=" + s + ")";
  }
}

template <typename Int>
std::string formatInt(const Spec& spec, Int v) {
  switch (spec.verb) {
    case 'd':
    case 'v': return fmt::sprintf(spec.printfSpec('d'), v);
    case 'x':
    case 'X':
    case 'o': return fmt::sprintf(spec.printfSpec(spec.verb), v);
    case 'c': return pad(std::string(1, static_cast<char>(v)), spec);
    default: return "%!" + std::string(1, spec.verb) + "(int=" + std::to_string(v) + ")";
  }
}

std::string formatDouble(const Spec& spec, double v) {
  switch (spec.verb) {
    case 'f':
    case 'F':
    case 'e':
    case 'E': return fmt::sprintf(spec.printfSpec(spec.verb), v);
    case 'g':
    case 'G':
      // Without a precision the shortest form is used, where C's %g would round to six digits.
      if (spec.precision < 0) return pad(formatFloatShortest(v), spec);
      return fmt::sprintf(spec.printfSpec(spec.verb), v);
    case 'v': return pad(formatFloatShortest(v), spec);
    default: return "%!" + std::string(1, spec.verb) + "(float64=" + formatFloatShortest(v) + ")";
  }
}

std::string formatBool(const Spec& spec, bool v) {
  if (spec.verb == 't' || spec.verb == 'v') return pad(v ? "true" : "false", spec);
  return std::string("%!") + spec.verb + "(bool=" + (v ? "true" : "false") + ")";
}

std::string formatArg(const Spec& spec, const FormatArg& arg) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return formatText(spec, v);
        else if constexpr (std::is_same_v<T, bool>)
          return formatBool(spec, v);
        else if constexpr (std::is_same_v<T, double>)
          return formatDouble(spec, v);
        else
          return formatInt(spec, v);
      },
      arg);
}

// Leaves i on the first non-digit and gives 0 when there are no digits, so "%.f" means precision
// 0.
int readNumber(std::string_view f, std::size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') n = n * 10 + (f[i++] - '0');
  return n;
}

}  // namespace

std::string vstrprintf(std::string_view f, const std::vector<FormatArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      auto pct = f.find('%', i);
      // With no further '%', pct is npos and the oversized count is clamped by substr to the rest
      // of the string.
      out.append(f.substr(i, pct - i));
      i = pct == std::string_view::npos ? f.size() : pct;
      continue;
    }
    ++i;
    if (i < f.size() && f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // A leading 0 is taken as a flag before the width is read: "%08x" gives zero padding and width
    // 8.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') spec.width = readNumber(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      spec.precision = readNumber(f, i);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    // The verb is already consumed, so the text after it is still formatted.
    if (next >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += formatArg(spec, args[next++]);
  }
  // Left-over arguments are shown with their types: "%d" given 1 and "a" yields "1%!(EXTRA
  // string=a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      Spec v;
      v.verb = 'v';
      out += typeName(args[k]) + "=" + formatArg(v, args[k]);
    }
    out += ")";
  }
  return out;
}

std::string byteAmount(double bytes) {
  // The unit is chosen before rounding, so one byte under 1 MiB prints as "1024 KiB".
  if (bytes >= 1073741824.0) return strprintf("%.2f GiB", bytes / 1073741824.0);
  if (bytes >= 1048576.0) return strprintf("%.1f MiB", bytes / 1048576.0);
  return strprintf("%.0f KiB", bytes / 1024.0);
}

std::string rateAndTimeLeft(std::int64_t done, std::int64_t total, double bytesPerSecond) {
  // No rate is known yet, and dividing by it below would give no usable time.
  if (bytesPerSecond <= 0) return "";
  std::string text = "  " + byteAmount(bytesPerSecond) + "/s";
  // An unknown total of 0, or a finished transfer, shows the rate alone. With 200 MiB to go at 10
  // MiB/s, the time left is 20 seconds.
  if (total > done) {
    auto left = std::chrono::seconds(std::llround(static_cast<double>(total - done) / bytesPerSecond));
    text += "  " + formatDuration(left) + " left";
  }
  return text;
}

}  // namespace tarvinel
