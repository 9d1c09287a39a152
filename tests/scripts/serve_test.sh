#!/usr/bin/env bash
# scripts/serve on a new build folder builds the zuvo-gateway binary, its dashboard included, and
# no test or benchmark, then hands over to `zuvo-gateway serve`: here with -h, so the gateway
# prints its usage and exits instead of serving.
#   tests/scripts/serve_test.sh BUILD_DIR   (emptied first, removed after)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=$1
rm -rf "$dir"
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
status=0
out=$(BUILD_DIR="$dir" JOBS="${JOBS:-2}" "$repo/scripts/serve" -h 2>&1) || status=$?
if [ $status -ne 0 ] || ! grep -q '^Usage of serve:' <<<"$out"; then
  echo "$out" | tail -40 >&2
  fail "scripts/serve -h exited $status without the gateway's usage of serve"
fi
[ -x "$dir/cmd/zuvo-gateway/zuvo-gateway" ] || fail "no $dir/cmd/zuvo-gateway/zuvo-gateway"
[ -f "$dir/src/web/dist/index.html" ] || fail "the dashboard was not built into $dir/src/web/dist"
built=$(find "$dir" -type f -perm -u+x \( -name '*_test' -o -name '*_bench' -o -name load_client -o -name decisions_load \) | sort)
[ -z "$built" ] || fail "scripts/serve built tests or benchmarks:"$'\n'"$built"
grep -qx 'ZUVO_GATEWAY_ONLY:BOOL=ON' "$dir/CMakeCache.txt" || fail "$dir was not configured for the gateway alone"
# Without checks, unless the environment asks for them (the tests' own build, so that ccache
# finds its objects).
grep -qix "ZUVO_CHECKS:BOOL=${ZUVO_CHECKS:-OFF}" "$dir/CMakeCache.txt" ||
  fail "$dir was not configured with ZUVO_CHECKS=${ZUVO_CHECKS:-OFF}"
echo "scripts/serve built the gateway and its dashboard, and no test or benchmark"
