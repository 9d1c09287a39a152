// Serving: what `serve` hands over once its options are read. The gateway's assembly
// implements RunServe; it loads the configuration, opens the request log, builds the gateway,
// prints the banner and serves until the listener fails.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace zuvo::cli {

struct ServeOptions {
  std::string listen;                    // -listen; empty: the configuration's `listen`
  std::vector<std::string> allow_hosts;  // -allow-host, split and trimmed
};

// Returns only when serving ends or start-up fails: a start-up failure logs one line and
// gives status 1. The banner goes to `console.out` (flushed), and never shows a key or token.
int RunServe(const ServeOptions& options, Console& console);

}  // namespace zuvo::cli
