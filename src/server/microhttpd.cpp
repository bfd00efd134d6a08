/*
 * Fills the table of libmicrohttpd's functions on the first call, from a library opened at run
 * time or from linked symbols, and keeps that outcome, failure included, for later calls.
 */
#include "server/microhttpd.h"

namespace tarvinel::server {

const Result<MhdApi>& loadMicrohttpd() {
  static const Result<MhdApi> loaded = []() -> Result<MhdApi> {
    MhdApi api;
#ifdef TARVINEL_MICROHTTPD_LIBRARY
    auto opened = platform::SharedLibrary::open("libmicrohttpd", TARVINEL_MICROHTTPD_LIBRARY);
    if (!opened) return fail(opened.error());
    const platform::SharedLibrary& library = *opened;
    MHD_FUNCTIONS(TARVINEL_API_FROM_LIBRARY)
#else
    MHD_FUNCTIONS(TARVINEL_API_LINKED)
#endif
    return api;
  }();
  return loaded;
}

const MhdApi& libmicrohttpd() { return *loadMicrohttpd(); }

}  // namespace tarvinel::server
