#!/usr/bin/env bash
# Builds the dashboard into the folder given (the CMake build calls this). Installs the locked
# packages first when node_modules is missing or older than the lock file.
set -euo pipefail
out=$1
cd "$(dirname "$0")"
if ! command -v npm >/dev/null 2>&1; then
  echo "web/build.sh: npm is missing (run scripts/deps, or configure with -DZUVO_WEB=OFF)" >&2
  exit 1
fi
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi
ZUVO_WEB_OUT="$out" npm run --silent build
touch "$out/.gitkeep"
