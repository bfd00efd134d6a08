// libmicrohttpd, the HTTP server of the control socket (the gateway has its own, on Asio):
// opened on first use by the path the build recorded, its functions in one table.
#pragma once

#include <microhttpd.h>

#include "core/error.h"
#include "platform/shared_library.h"

namespace tarvinel::server {

// A list of names, one table's worth: kept as written.
// clang-format off
#define MHD_FUNCTIONS(X)                                                                                     \
  X(MHD_start_daemon) X(MHD_quiesce_daemon) X(MHD_stop_daemon) X(MHD_get_connection_info)                     \
  X(MHD_create_response_from_buffer) X(MHD_create_response_from_callback) X(MHD_add_response_header)          \
  X(MHD_queue_response) X(MHD_destroy_response) X(MHD_suspend_connection) X(MHD_resume_connection)            \
  X(MHD_lookup_connection_value)
// clang-format on

struct MhdApi {
  MHD_FUNCTIONS(TARVINEL_API_POINTER)
};

// Opened when a server first starts; the error names the library when it cannot be.
const Result<MhdApi>& loadMicrohttpd();
// The table, once loadMicrohttpd() has succeeded.
const MhdApi& libmicrohttpd();

}  // namespace tarvinel::server
