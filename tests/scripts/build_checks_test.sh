#!/usr/bin/env bash
# When scripts/build configures a folder again for the invariant checks: a --gateway build (the
# binary of scripts/serve and scripts/install) goes without them unless ZUVO_CHECKS in the
# environment says otherwise; any other build keeps what its folder has; ZUVO_CHECKS=ON turns them
# on. cmake is a stand-in that records its arguments, so nothing is configured or compiled.
#   tests/scripts/build_checks_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/build"
cat >"$tmp/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_LOG"
STUB
chmod +x "$tmp/bin/cmake"
touch "$tmp/build/build.ninja"

failed=0
# case NAME CACHED ENV(- for unset) WANT(the -DZUVO_CHECKS argument, - for no configure) ARGS...
case_() {
  local name=$1 cached=$2 env=$3 want=$4
  shift 4
  printf 'ZUVO_CHECKS:BOOL=%s\n' "$cached" >"$tmp/build/CMakeCache.txt"
  : >"$tmp/log"
  local vars=(PATH="$tmp/bin:$PATH" CMAKE_LOG="$tmp/log" BUILD_DIR="$tmp/build")
  [ "$env" = - ] || vars+=(ZUVO_CHECKS="$env")
  env -u ZUVO_CHECKS -u CI "${vars[@]}" "$repo/scripts/build" "$@" >/dev/null
  local configured got
  configured=$(grep -v -- '--build' "$tmp/log" || true)
  if [ -z "$configured" ]; then
    got=-
  else
    got=$(grep -o -- '-DZUVO_CHECKS=[A-Za-z]*' <<<"$configured" | tail -1)
    got=${got:-"configured without -DZUVO_CHECKS"}
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: want $want, got $got (cmake ${configured:-not run})" >&2
    failed=1
  fi
}

case_ "serve in the tests' folder" ON - -DZUVO_CHECKS=OFF --gateway
case_ "serve in its own folder" OFF - - --gateway
case_ "serve asked for checks" ON ON - --gateway
case_ "plain build keeps them" ON - -
case_ "plain build keeps none" OFF - -
case_ "scripts/test turns them on" OFF ON -DZUVO_CHECKS=ON
case_ "an argument wins" ON - -DZUVO_CHECKS=ON --gateway -DZUVO_CHECKS=ON
[ "$failed" = 0 ] || exit 1
echo "scripts/build configures the invariant checks as the environment and the folder say"
