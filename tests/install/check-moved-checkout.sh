#!/bin/bash
# A checkout whose build tree was configured and which was then moved:
# `cmake --install` of the moved tree refuses it, naming both places (it
# would install the old place's files), and make configures the tree anew
# in its new place, saying so, and succeeds. Only configures (no build).
#
#   tests/install/check-moved-checkout.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL moved checkout: $*" >&2; exit 1; }

mkdir "$work/a"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/a" -xf - || fail "cannot copy $src"
make -C "$work/a" build/host/build.ninja >"$work/log" 2>&1 || fail "configuring: $(tail -3 "$work/log")"
mv "$work/a" "$work/b"

out=$(cmake --install "$work/b/build/host" --prefix "$work/p" 2>&1) && fail "cmake --install of the moved tree exited 0: $out"
[[ $(tr '\n' ' ' <<<"$out" | tr -s ' ') == *"configured in $work/a/build/host and now lies in $work/b/build/host"* ]] ||
    fail "cmake --install said: $out"
[ -e "$work/p/bin" ] && fail "cmake --install of the moved tree installed files"

out=$(make -C "$work/b" build/host/build.ninja 2>&1) || fail "make in the moved checkout failed: $(tail -5 <<<"$out")"
[[ $out == *"make: build/host was configured in $work/a/build/host; configuring it again here"* ]] ||
    fail "make said: $(head -3 <<<"$out")"
grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$work/b/build/host" "$work/b/build/host/CMakeCache.txt" ||
    fail "the tree is not configured in its new place"
[[ $(make -C "$work/b" build/host/build.ninja 2>&1) != *"configuring it again"* ]] ||
    fail "a tree in its place is configured again"
echo "moved checkout: ok"
