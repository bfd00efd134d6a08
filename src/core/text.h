// Text helpers shared by every output: quoting, durations, GiB figures and number forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvinel {

// Double-quoted, backslash-escaped text: printable characters stay as they are, \a \b \f \n \r
// \t \v and \" \\ are escaped, other control characters become \xNN or \uNNNN, and bytes that are
// not valid UTF-8 become \xNN.
std::string quote(std::string_view text);
// Text from files and other programs made safe to print to a terminal: control characters (C0,
// DEL, C1) and invalid UTF-8 bytes written as quote writes them (\x1b, \n, \u009b), everything
// else as it is. The control characters in keep (such as "\n\t" for text of several lines) stay.
std::string escapeControls(std::string_view text, std::string_view keep = {});
// C0, DEL and C1: the characters a terminal obeys instead of showing.
constexpr bool isControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// Hours, minutes and seconds without a day unit: "0s", "45s", "1m0s", "2h3m4s", "30h0m1s";
// fractions of a second as "1.5s" and, under a second, "300ms", "12µs", "7ns".
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone's offset ("Z" where the
// offset is zero); the zero time point of the system clock's epoch is written as is.
std::string formatTimeRFC3339(std::chrono::system_clock::time_point t);
// The zero time, "0001-01-01T00:00:00Z", stands for an unset time.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// Reads RFC 3339 text back; nullopt for the zero time or text that is not a time.
std::optional<std::chrono::system_clock::time_point> parseTimeRFC3339(std::string_view text);

// Bytes times 2^-30.
double gib(std::uint64_t bytes);

// Parses a whole decimal floating-point text the way C's strtod reads it in the "C" locale,
// whatever the process's locale: std::errc{} on success, invalid_argument for anything that is
// not one number, result_out_of_range for a finite text too large for a double (a text too
// small rounds to zero).
std::errc parseFloat(std::string_view text, double& out);

// The shortest decimal that reads back as the same double, in the exponent form only for very
// small or very large magnitudes: 1, 1.5, 1e-05, 1e+06 (the %g-shortest rule).
std::string formatFloatShortest(double v);
// The same digits in the form JSON output uses: plain decimals from 1e-6 up to 1e21, exponent
// form ("1e-7", "1e+21") outside that range.
std::string formatFloatJSON(double v);

// Leading and trailing white space removed.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Appends the low digits*4 bits of value as that many hexadecimal digits, lower case unless
// upper is set: the one hex writer behind checksums, escapes and percent-encoding.
void appendHex(std::string& out, std::uint64_t value, int digits, bool upper = false);

// The length in bytes of the UTF-8 character at i, or 1 for a byte that does not start a valid
// one.
std::size_t runeLength(std::string_view s, std::size_t i);

// Number of UTF-8 code points; each invalid byte counts as one.
std::size_t runeCount(std::string_view s);

// Levenshtein distance over bytes, case-insensitively; used for "did you mean" suggestions.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace tarvinel
