// printf-style formatting with the verbs our messages are written in: %s %v %w (text), %q
// (double-quoted, backslash-escaped), %d %x (integers), %t (true/false), %f %e %g (floats),
// with flags, width and precision. Widths of text count characters (code points), not bytes.
// Numbers are rendered by the fmt library; the text verbs are ours.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvinel {

using FormatArg = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

template <typename T>
FormatArg toFormatArg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { value.text(); }) {  // errors format as their text
    return std::string(value.text());
  } else {
    static_assert(sizeof(T) == 0, "unsupported format argument");
  }
}

std::string vstrprintf(std::string_view format, const std::vector<FormatArg>& args);

template <typename... Args>
std::string strprintf(std::string_view format, const Args&... args) {
  return vstrprintf(format, std::vector<FormatArg>{toFormatArg(args)...});
}

// A byte count as progress lines show it: "1.25 GiB", "12.3 MiB", "512 KiB".
std::string byteAmount(double bytes);
// What a transfer line adds after its amounts: "  12.3 MiB/s  1m5s left" (the time left only
// while bytes remain); nothing without a rate.
std::string rateAndTimeLeft(std::int64_t done, std::int64_t total, double bytesPerSecond);

}  // namespace tarvinel
