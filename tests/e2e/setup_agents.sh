#!/usr/bin/env bash
# Installs the pinned coding agents from npm into a cache folder (the first argument), once.
# Exit status: 0 installed (now or earlier), 3 when the npm registry cannot be reached or npm is
# missing (the caller skips), anything else when the install failed.
set -euo pipefail

dir=${1:?usage: setup_agents.sh <cache-dir>}
pins=(@anthropic-ai/claude-code@2.1.348 @openai/codex@0.177.3 opencode-ai@1.19.5)
stamp="$dir/.installed-$(printf '%s\n' "${pins[@]}" | sha256sum | cut -c1-16)"

mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
[ -f "$stamp" ] && exit 0

if ! command -v npm >/dev/null 2>&1; then
  echo "setup_agents.sh: npm is not installed" >&2
  exit 3
fi
if ! timeout 60 npm view --silent "${pins[2]}" version >/dev/null 2>&1; then
  echo "setup_agents.sh: the npm registry cannot be reached" >&2
  exit 3
fi
# Exact versions, no audit or funding calls; the packages' own install steps pick their
# platform binaries.
timeout 900 npm install --prefix "$dir" --save-exact --no-audit --no-fund --loglevel=error \
  "${pins[@]}" >&2
touch "$stamp"
