/*
 * Wraps dlopen and dlsym so that a library or function that cannot be found comes back as an error
 * naming it, with the loader's own reason when opening fails.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace tarvinel::platform {

Result<SharedLibrary> SharedLibrary::open(const std::string& what, const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here and not in a later call; RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return fail(Error("load " + what + " (" + path + "): " + (reason != nullptr ? reason : "unknown error") +
                      "; reinstall tarvinel or its dependencies"));
  }
  return SharedLibrary(handle, what, path);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return fail(
        Error("load " + what_ + " (" + path_ + "): no function " + name + "; reinstall tarvinel or its dependencies"));
  }
  return address;
}

}  // namespace tarvinel::platform
