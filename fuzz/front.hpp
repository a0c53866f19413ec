// The registry's HTTP front for the fuzz targets: router, global middleware and endpoints
// over an in-memory catalogue.
#pragma once

#include "common/http/exchange.hpp"

namespace fuzz {

// Runs one request through the registry's router as the server hands it over: the same
// route table, global middleware and endpoints, with a catalogue in memory (every entry
// exists, every store succeeds) and an authentication step that lets every caller in.
// Returns the answer's status. The outside registry search is not served (it would leave
// the process); its request reading is fuzzed on its own.
int Serve(http::Exchange& x);

// Whether the status is one an endpoint of this front may answer. A 500 here is a fault:
// the in-memory catalogue never fails, so only an escaped exception or a broken invariant
// answers it.
bool ExpectedStatus(int status);

}  // namespace fuzz
