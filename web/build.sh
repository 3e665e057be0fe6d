#!/usr/bin/env bash
# Builds the web application into OUT (first argument): installs the pinned packages when
# node_modules is missing or older than the lock file, then runs vite. Used by the CMake build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?usage: build.sh OUTDIR}
cd "$here"
# Two build folders of one checkout may run this at once: one installs, the other waits.
exec 9>"$here/.npm-install.lock"
flock 9
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error </dev/null 9>&-
  touch node_modules
fi
flock -u 9
exec 9>&-
tmp="$out.tmp.$$"
rm -rf "$tmp"
npx --no-install vite build --logLevel warn --outDir "$tmp" --emptyOutDir </dev/null
rm -rf "$out"
mv "$tmp" "$out"
