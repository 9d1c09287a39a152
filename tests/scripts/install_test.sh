#!/usr/bin/env bash
# scripts/install into a temporary prefix: the binary lands in PREFIX/bin and serves its dashboard
# from there, and the systemd user unit under PREFIX/share/systemd/user runs that binary by its
# absolute path and passes systemd-analyze verify.
#   tests/scripts/install_test.sh BUILD_DIR   (the build whose gateway is installed)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix="$tmp/a prefix"
# CI= so that the build folder is not configured again while other tests run from it.
if ! out=$(CI= BUILD_DIR="$build" "$repo/scripts/install" "$prefix" 2>&1); then
  echo "$out" | tail -40 >&2
  fail "scripts/install failed"
fi
bin="$prefix/bin/zuvo-gateway"
unit="$prefix/share/systemd/user/zuvo-gateway.service"
[ -x "$bin" ] || fail "no $bin"
[ -f "$unit" ] || fail "no $unit"
grep -qxF "ExecStart=\"$bin\" serve" "$unit" || fail "the unit does not run $bin serve: $(grep ExecStart "$unit")"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "the unit does not stop the gateway with SIGTERM"
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -m 700 "$tmp/run"
  XDG_RUNTIME_DIR="$tmp/run" systemd-analyze --user verify "$unit" || fail "systemd-analyze verify $unit"
else
  echo "systemd-analyze is not installed: the unit's check is skipped"
fi

version=v$(sed -n 's/^project(zuvo-gateway VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[ "$("$bin" version)" = "$version" ] || fail "the installed binary says $("$bin" version), not $version"

# The installed binary serves, its dashboard included, from a home of its own. A port that looks
# free may still be taken by the time the gateway binds it (a client socket of another test
# holds it as its own end): then the next one is tried.
mkdir "$tmp/home"
serve_on() {  # port; 0 once it served the dashboard, 2 when the port was taken
  local port=$1 answer
  ZUVO_GATEWAY_HOME="$tmp/home" "$bin" serve -listen "127.0.0.1:$port" >"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      exec 3<>"/dev/tcp/127.0.0.1/$port"
      printf 'GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
      answer=$(cat <&3)
      exec 3<&-
      head -1 <<<"$answer" | grep -q '^HTTP/1.1 200' || fail "GET /ui/: $(head -1 <<<"$answer")"
      grep -qi '<html' <<<"$answer" || fail "GET /ui/ did not answer the dashboard"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -q "address already in use" "$tmp/out" && return 2
      fail "the installed gateway ended: $(cat "$tmp/out")"
    fi
    sleep 0.1
  done
  fail "the installed gateway did not listen on 127.0.0.1:$port: $(cat "$tmp/out")"
}
for port in $(seq 47780 47880); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  rc=0
  serve_on "$port" || rc=$?
  if [ $rc -eq 0 ]; then
    echo "installed $bin: it serves the dashboard, and its unit passes"
    exit 0
  fi
done
fail "no free port in 47780-47880"
