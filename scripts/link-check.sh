#!/bin/bash
# Links every program of a build tree once more with each of the tree's static
# libraries whole (--whole-archive), so that the linker sees every object file of every
# library and refuses any symbol defined twice. A normal link takes from an archive only
# the objects it needs, which hides a program that defines a library function again and
# relies on link order to win. Each program is linked to a temporary file.
#   scripts/link-check.sh [BUILD_DIR]    (default build/dev; exit 1 when one is refused)
set -u
if [ "${1:-}" = --one ]; then
  # One program: $2 its link.txt, $3 the folder for the output.
  link=$2 dir=${2%/CMakeFiles/*} name=${2%.dir/link.txt}; name=${name##*/}
  # Each archive once (CMake repeats one for libraries that need each other);
  # googletest's are left as they are (gmock holds a copy of gtest by design).
  # Unresolved symbols are let through: a whole library may hold objects that this
  # program does not link the rest for, and only a second definition is looked for.
  cmd=$(tr ' ' '\n' < "$link" | awk -v out="$3/$name" '
    prev == "-o" { print out; prev = ""; next }
    { prev = $0 }
    /\.a$/ && $0 !~ /\/lib(gtest|gmock)[^\/]*\.a$/ {
      if (seen[$0]++) next
      print "-Wl,--whole-archive"; print; print "-Wl,--no-whole-archive"; next
    }
    { print }' | tr '\n' ' ')
  case "$cmd" in *--whole-archive*) ;; *) exit 0 ;; esac
  if ! msg=$(cd "$dir" && eval "$cmd -Wl,--unresolved-symbols=ignore-all" 2>&1); then
    echo "link-check: $name refused:"
    twice=$(printf '%s\n' "$msg" | grep -E 'multiple definition' | sed -E 's/^.*multiple definition of/  defined twice:/; s/;.*$//' | sort -u)
    if [ -n "$twice" ]; then printf '%s\n' "$twice" | head -5; else printf '%s\n' "$msg" | head -3 | sed 's/^/  /'; fi
    exit 1
  fi
  exit 0
fi
build=${1:-build/dev}
case "$build" in -h|--help) sed -n '2,7p' "$0"; exit 0 ;; -*) echo "link-check: unknown option $build" >&2; exit 2 ;; esac
[ -d "$build" ] || { echo "link-check: no build tree $build (configure and build it first)" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
links=$(find "$(cd "$build" && pwd)" -path '*/CMakeFiles/*.dir/link.txt' -exec grep -l -E ' -o [^ ]*bin/' {} +)
count=$(printf '%s\n' "$links" | grep -c .)
if printf '%s\n' "$links" | xargs -P "$(nproc)" -I{} "$0" --one {} "$out"; then
  echo "link-check: $count programs linked with the tree's libraries whole: no symbol defined twice"
else
  echo "link-check: a program of $count defines a symbol twice (above)"
  exit 1
fi
