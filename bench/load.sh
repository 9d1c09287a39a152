#!/usr/bin/env bash
# Load benchmark: builds the gateway and the load client, then measures small Anthropic calls
# directly to a fast loopback upstream (nginx), through nginx as a reverse proxy, and through the
# gateway, interleaved, and prints the gateway's figures as ratios to nginx's.
# Extra arguments go to the load client (-rounds R, -requests N, -seconds S, -soak N).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/deps
scripts/build >/dev/null
cmake --build "$build" --target load_client zuvo-gateway >/dev/null
exec timeout 900 "$build/bench/load_client" -binary "$PWD/$build/cmd/zuvo-gateway/zuvo-gateway" "$@"
