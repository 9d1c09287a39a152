// The key administration routes of the dashboard's keys page:
//   GET  /api/keys              every key's view, newest first
//   POST /api/keys              create a key; 201 with the secret (its only appearance), the view
//                               and a note, Cache-Control: no-store
//   PUT  /api/keys/{id}         replace a key's limits and, when given, its name
//   POST /api/keys/{id}/revoke  revoke a key (again: unchanged)
// Bodies are JSON objects of name, aliases, routes, rpm and tokens_per_day, at most 64 KiB,
// other members refused. Failures answer {"error": message} with 400, or 404 "no such key";
// never 500. The access guard in front of the mux protects these routes.
//
// Threads: the handlers may run on many threads at once; the store serialises its changes.
#pragma once

#include <cstdint>

#include "base/http/http_server.h"
#include "keys/keys.h"

namespace zuvo::keys {

// Largest administration body read; a longer one is refused as invalid JSON.
inline constexpr int64_t kAdminBodyLimit = 64 << 10;

// Adds the four routes over `store` to `mux`; `store` must outlive the mux.
void Register(Store& store, http::Mux& mux);

}  // namespace zuvo::keys
