/*
 * Binds libmicrohttpd's functions into one table through the macro list; loadMicrohttpd() must
 * have succeeded before libmicrohttpd() dereferences its result.
 */
#include "server/microhttpd.h"

namespace tarvinel::server {

template <bool Linked>
Result<void> bindMhd(MhdApi& api, [[maybe_unused]] const platform::SharedLibrary* library) {
  MHD_FUNCTIONS(TARVINEL_API_BIND)
  return {};
}

const Result<MhdApi>& loadMicrohttpd() {
  return platform::loadApi<MhdApi>("libmicrohttpd", TARVINEL_MICROHTTPD_LIBRARY,
                                   bindMhd<TARVINEL_MICROHTTPD_LIBRARY[0] == '\0'>);
}

const MhdApi& libmicrohttpd() { return *loadMicrohttpd(); }

}  // namespace tarvinel::server
