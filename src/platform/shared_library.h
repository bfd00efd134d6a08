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
// and loadApi fills the table once, on first use, with a binder that TARVINEL_API_BIND writes:
//
//   template <bool Linked>
//   Result<void> bindCurl(CurlApi& api, const SharedLibrary* library) {
//     CURL_FUNCTIONS(TARVINEL_API_BIND)
//     return {};
//   }
//   loadApi<CurlApi>("libcurl", TARVINEL_CURL_LIBRARY, bindCurl<TARVINEL_CURL_LIBRARY[0] == 0>);
//
// The build defines TARVINEL_<NAME>_LIBRARY as the library's path, or as "" where it links the
// library in (a bundled static build): then the table takes the linked functions.
#pragma once

#include <optional>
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

template <class Api>
using ApiBinder = Result<void> (*)(Api& api, const SharedLibrary* library);

// The library's table, filled by bind on the first call and kept: from the library opened at
// path, or, where path is "" (the library is linked in), with no library.
template <class Api>
const Result<Api>& loadApi(const char* what, const char* path, ApiBinder<Api> bind) {
  static const Result<Api> loaded = [&]() -> Result<Api> {
    Api api;
    std::optional<SharedLibrary> opened;
    if (*path != '\0') {
      auto library = SharedLibrary::open(what, path);
      if (!library) return fail(library.error());
      opened.emplace(std::move(*library));
    }
    if (auto bound = bind(api, opened ? &*opened : nullptr); !bound) return fail(bound.error());
    return api;
  }();
  return loaded;
}

}  // namespace tarvinel::platform

#define TARVINEL_API_POINTER(fn) decltype(&::fn) fn = nullptr;
// One function of the table, in a binder templated on whether the library is linked in.
#define TARVINEL_API_BIND(fn)                                 \
  if constexpr (Linked) {                                     \
    api.fn = &::fn;                                           \
  } else if (auto address = library->symbol(#fn); !address) { \
    return ::tarvinel::fail(address.error());                 \
  } else {                                                    \
    api.fn = reinterpret_cast<decltype(&::fn)>(*address);     \
  }
