// libcurl as the platform's HTTP clients reach it: loaded once (linked, or opened at run time
// where the build says so) and called through a table of its functions, so that curl.h's
// type-checking macros stay out of the way. For platform's own files.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/http.h"
#include "platform/shared_library.h"

namespace tarvinel::platform {

// A list of names, one table's worth: kept as written.
// clang-format off
#define CURL_FUNCTIONS(X)                                                                           \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_strerror) \
  X(curl_easy_pause) X(curl_easy_reset)                                                               \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle)      \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)              \
  X(curl_multi_setopt) X(curl_multi_socket_action)                                                    \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_set)         \
  X(curl_url_get) X(curl_free)
// clang-format on

struct CurlApi {
  CURL_FUNCTIONS(TARVINEL_API_POINTER)
};

// libcurl, opened and initialised once, by the first request.
const Result<CurlApi>& loadCurl();
// The table, once loadCurl() has succeeded.
const CurlApi& libcurl();

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's own options on the handle (its URL, method, body, socket, time limits and
// headers); the headers list must outlive the transfer.
void applyRequest(CURL* h, const HttpRequest& req, const std::string& url, HeaderList& headers);
// A response head read line by line: true once the final (not 1xx) head is complete.
bool readHeadLine(HttpResponse& response, std::string_view line);
// A transport failure, named by the request's method and URL.
Error transportError(const HttpRequest& req, const std::string& url, const Error& cause);

}  // namespace tarvinel::platform
