#!/usr/bin/env bash
# Installs the browser tests' one npm package, playwright-core, exactly as package-lock.json
# pins it. Does nothing when node_modules already matches the lock file; quiet unless npm fails.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.korvane-lock
want="$(sha256sum package-lock.json | cut -d' ' -f1) node-$(node --version)"

# Parallel test runs share this folder: one installs, the others wait for it.
exec 9<package-lock.json
flock 9

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >"$log" 2>&1; then
  echo "npm ci failed in $(pwd):" >&2
  cat "$log" >&2
  exit 1
fi
node -e 'require.resolve("playwright-core")'
echo "$want" >"$stamp"
