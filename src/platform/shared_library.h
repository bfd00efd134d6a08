// Libraries that only some commands use are opened when first used, by the absolute path the
// build found them at (Homebrew's keg-only libraries included), so that a command that never
// uses one never pays for loading it and its dependencies.
//
// A library's functions are gathered in a table of pointers typed from the library's own
// header. An X-macro lists the functions once:
//
//   #define CURL_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_cleanup)
//   struct CurlApi { CURL_FUNCTIONS(TARVINEL_API_POINTER) };
//
// and bindApi fills the table from the library at TARVINEL_<NAME>_LIBRARY, or, in a build that
// links the library itself (a bundled static build), from the linked functions.
#pragma once

#include <string>

#include "core/error.h"

namespace tarvinel::platform {

class SharedLibrary {
 public:
  // Opens the library at the absolute path; what names it in the message on failure:
  // "load <what> (<path>): <reason>; reinstall tarvinel or its dependencies".
  static Result<SharedLibrary> open(const std::string& what, const std::string& path);
  // The symbol's address, or a failure naming it.
  Result<void*> symbol(const char* name) const;

 private:
  SharedLibrary(void* handle, std::string what, std::string path)
      : handle_(handle), what_(std::move(what)), path_(std::move(path)) {}
  // Never closed: the functions taken from it stay valid for the life of the process.
  void* handle_ = nullptr;
  std::string what_;
  std::string path_;
};

}  // namespace tarvinel::platform

#define TARVINEL_API_POINTER(fn) decltype(&::fn) fn = nullptr;
#define TARVINEL_API_FROM_LIBRARY(fn)                                         \
  if (auto address = library.symbol(#fn); !address) {                        \
    return ::tarvinel::fail(address.error());                                 \
  } else {                                                                    \
    api.fn = reinterpret_cast<decltype(&::fn)>(*address);                     \
  }
#define TARVINEL_API_LINKED(fn) api.fn = &::fn;
