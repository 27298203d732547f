#!/usr/bin/env bash
# Installs the page's npm packages (npm ci) when node_modules is missing or
# older than package-lock.json. Node.js and npm come with the machine: Debian's
# npm is older than the one the lock file is written with, so it is not
# installed from here.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if ! command -v npm >/dev/null 2>&1; then
  echo "error: npm was not found; the page needs Node.js 20 with npm on PATH" >&2
  exit 1
fi

cmake -DPAGE_DIR="$root/apps/factory/frontend" -P "$root/apps/factory/frontend/npm-ci.cmake"
