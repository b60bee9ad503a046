#!/usr/bin/env bash
# Copies the README's screenshots, taken by the browser tests (make e2e) into
# build/e2e-artifacts/docs, to docs/, made small with pngquant when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
from="${1:-build/e2e-artifacts/docs}"
[ -d "$from" ] || { echo "no $from: run make e2e first" >&2; exit 1; }
mkdir -p docs
for png in "$from"/*.png; do
  to="docs/screenshot-$(basename "$png")"
  if command -v pngquant > /dev/null; then
    pngquant --quality=70-90 --speed 1 --strip --force --output "$to" "$png"
  else
    cp "$png" "$to"
  fi
done
ls -l docs
