#!/usr/bin/env bash
# Load benchmark: builds the gateway and the load client, then measures small non-streaming
# Anthropic calls at concurrency 1 and 64, directly to a loopback mock and through the gateway.
# Extra arguments go to the load client (-requests N, -seconds S, -concurrency 1,64).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/build >/dev/null
cmake --build "$build" --target load_client zuvo-gateway >/dev/null
exec timeout 300 "$build/bench/load_client" -binary "$PWD/$build/cmd/zuvo-gateway/zuvo-gateway" "$@"
