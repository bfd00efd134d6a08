// Boost's assertions in the sanitizer build, where they are on (other builds leave them out with
// NDEBUG): each failure aborts as assert() would, but for one assertion of Beast's chunked-body
// parser that is wrong as written. After a last chunk whose trailer has not ended, the next put()
// may bring only a byte or two more, and Beast asserts at least five; the code after it then
// asks for more, as it should (fixed upstream in later Beast releases).
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
