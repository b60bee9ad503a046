#!/usr/bin/env bash
# The arrows between the folders of src/: a file includes the project's headers only from its
# own folder and from the folders named for it below, so that no arrow runs up (the ground floor
# needs nothing above it, the server nothing of the pages, the accounts, the guard or the
# start-up). main.cpp, the roof, may include anything. Prints every include that runs against
# these arrows, and fails on any; prints one line and succeeds when there is none.
# Usage: scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/../src"

# The folders a file of folder $1 may include from besides its own; a folder stands for the
# folders inside it too.
allowed() {
  case "$1" in
    base) echo "" ;;
    clients) echo "base server/http" ;;
    server/http) echo "base clients" ;;
    server/routing) echo "base clients server/http" ;;
    server/files) echo "base clients server/http" ;;
    server/pool) echo "base clients server/http server/routing" ;;
    server/io) echo "base clients server" ;;
    guard) echo "base" ;;
    accounts) echo "base clients server/http" ;;
    pages) echo "base clients server/http server/files accounts" ;;
    cli) echo "base" ;;
    .) echo "*" ;;
    *) echo "?" ;;
  esac
}

# Whether folder $2 is folder $1 or inside it.
within() { [ "$2" = "$1" ] || [[ "$2" == "$1"/* ]]; }

found=0
while IFS= read -r file; do
  from="$(dirname "$file")"
  targets="$(allowed "$from")"
  if [ "$targets" = "?" ]; then
    echo "src/$file: the folder $from has no arrows in scripts/check-includes.sh"
    found=1
    continue
  fi
  [ "$targets" = "*" ] && continue
  while IFS=: read -r line header; do
    to="$(dirname "$header")"
    ok=0
    within "$from" "$to" && ok=1
    for target in $targets; do within "$target" "$to" && ok=1; done
    if [ "$ok" = 0 ]; then
      echo "src/$file:$line: includes \"$header\" ($from may include from: ${targets:-nothing else})"
      found=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sed 's|^\./||' | sort)

if [ "$found" = 0 ]; then echo "includes: every arrow between the folders of src/ runs down"; fi
exit "$found"
