// The server's record and its defaults: plain values the dashboard shares (records/), named here
// as the server's own.
#pragma once

#include "records/server_status.h"

namespace tarvinel::server {

using records::endpointFor;
using records::kDefaultBatch;
using records::kDefaultContext;
using records::kDefaultKVGB;
using records::kDefaultPort;
using records::Status;

}  // namespace tarvinel::server
