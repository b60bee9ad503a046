#!/usr/bin/env bash
# Builds the OCI image localhost/lumara:VERSION and localhost/lumara:latest from a Release build
# of the server: the executable, the shared libraries it loads (as ldd lists them) and the
# dynamic loader, on an empty base. Usage: deploy/build-image.sh BUILD_DIR
# The names are given in full (localhost/...): a short name could move a tag of the same name
# that another registry's image holds.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: $0 BUILD_DIR}"
binary="$build/lumara"
[ -x "$binary" ] || { echo "no server executable at $binary" >&2; exit 1; }
source deploy/podman.sh
find_podman || { echo "cannot build the image: $PODMAN_NOTE" >&2; exit 1; }
version="$(dpkg-parsechangelog -l packaging/changelog -S Version)"

context="$build/image"
rm -rf "$context"
mkdir -p "$context/rootfs/usr/bin"
cp deploy/Containerfile "$context/Containerfile"
install -m 0755 "$binary" "$context/rootfs/usr/bin/lumara"
# Each library at the path the loader found it, its symbolic links resolved; the loader at the
# path the executable names (its program interpreter).
ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r library; do
  mkdir -p "$context/rootfs$(dirname "$library")"
  cp -L "$library" "$context/rootfs$library"
done
# No file newer than the changelog's entry, so that a rebuild of the same executable gives the
# same layer.
epoch="$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)"
find "$context/rootfs" -exec touch -h -d "@$epoch" {} +

# The image the version's tag names now: removed by its id once the tag has moved and no tag
# holds it any more (never other images left untagged).
previous="$("${PODMAN[@]}" image inspect --format '{{.Id}}' "localhost/lumara:$version" 2>/dev/null || true)"
"${PODMAN[@]}" build --quiet --no-cache --timestamp "$epoch" --build-arg "VERSION=$version" \
  -t "localhost/lumara:$version" -t localhost/lumara:latest -f "$context/Containerfile" "$context" >/dev/null
current="$("${PODMAN[@]}" image inspect --format '{{.Id}}' "localhost/lumara:$version")"
if [ -n "$previous" ] && [ "$previous" != "$current" ] &&
   [ -z "$("${PODMAN[@]}" image inspect --format '{{join .RepoTags ","}}' "$previous" 2>/dev/null)" ]; then
  "${PODMAN[@]}" rmi "$previous" >/dev/null 2>&1 || true
fi
size="$("${PODMAN[@]}" image inspect --format '{{.Size}}' "localhost/lumara:$version")"
echo "localhost/lumara:$version (and :latest): $((size / 1000)) kB, built with $PODMAN_NOTE"
limit=$((15 * 1000 * 1000))
if [ "$size" -gt "$limit" ]; then
  echo "the image is larger than 15 MB" >&2
  exit 1
fi
