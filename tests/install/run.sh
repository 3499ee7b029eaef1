#!/usr/bin/env bash
# The SDK as a game's build takes it, outside the tree: installed into a
# temporary prefix (nothing but the two libraries, the public headers and the
# package files), every installed header compiled alone with only the
# installed include folder, the consumer project (tests/install/consumer)
# built with find_package(Wrenfall) and by hand with pkg-config, each of its
# games started against a port that refuses connections, and the same project
# configured with add_subdirectory on the checkout. Used by CTest.
#
#   tests/install/run.sh <build tree> <checkout>
#
# The add_subdirectory consumer compiles only its own sources against the
# SDK's targets: linking them would build the whole SDK once more.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 <build tree> <checkout>" >&2
  exit 2
fi
build=$(realpath "$1") source=$(realpath "$2")
consumer=$source/tests/install/consumer
work=$(mktemp -d "${TMPDIR:-/tmp}/wrenfall-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
echo "installed into $prefix:"
(cd "$prefix" && find . ! -type d | sort | sed 's/^\./  /')

# Nothing of the SDK's internals.
internal=$(cd "$prefix" && find . ! -type d | grep -Ev '^\./lib[^/]*(/[^/]+)?/((libWrenfallMac|libwf)\.so(\.1(\.[0-9]+\.[0-9]+)?)?|pkgconfig/(WrenfallMac|wf)\.pc|cmake/Wrenfall/[A-Za-z-]+\.cmake)$|^\./include/wrenfall/.+\.h$' || true)
[[ -z $internal ]] || fail "installed beyond the libraries, the public headers and the package: $internal"
# Every public header, and the unversioned names that engines open.
public=$(cd "$source/include" && find wrenfall -name '*.h' | sort)
installed=$(cd "$prefix/include" && find wrenfall -name '*.h' | sort)
[[ $public == "$installed" ]] || fail "installed headers differ from include/: $installed"
pcfile=$(find "$prefix" -name WrenfallMac.pc)
libdir=$(dirname "$(dirname "$pcfile")")
for library in libWrenfallMac libwf; do
  [[ -L $libdir/$library.so && -L $libdir/$library.so.1 ]] || fail "no soname links for $library"
  soname=$(readelf -d "$libdir/$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == "$library.so.1" ]] || fail "$library.so has the soname '$soname'"
done

# Each header alone, in an empty folder, with only the installed include
# folder (and the JSON library that the package names, from the system).
mkdir "$work/alone"
compile_alone() {
  local header=$1 status=0
  if [[ $header == wrenfall/wf_console.h ]]; then
    printf '#include <%s>\n' "$header" |
      (cd "$work/alone" && cc -std=c11 -Wall -Werror -fsyntax-only -I "$prefix/include" -x c -) || status=1
  fi
  printf '#include <%s>\n' "$header" |
    (cd "$work/alone" && c++ -std=c++17 -Wall -Werror -fsyntax-only -I "$prefix/include" -x c++ -) || status=1
  [[ $status -eq 0 ]] || echo "FAILED: $header does not compile alone" >&2
  return "$status"
}
export -f compile_alone
export work prefix
(cd "$prefix/include" && find wrenfall -name '*.h' | sort |
  xargs -P "$(nproc)" -I{} bash -c 'compile_alone "$1"' _ {}) || fail "headers that do not compile alone"
echo "each of $(wc -l <<<"$installed") installed headers compiles alone"

# The games run in a data folder of their own and send to a port that refuses
# connections.
mkdir -p "$work/home"
refused=http://127.0.0.1:1
run_game() {
  local what=$1
  shift
  if HOME="$work/home" XDG_DATA_HOME="$work/home/data" timeout 60 "$@" "$refused" >"$work/game.log" 2>&1; then
    echo "$what: $(tail -n 1 "$work/game.log")"
  else
    cat "$work/game.log" >&2
    fail "$what"
  fi
}

# find_package(Wrenfall) against the prefix.
if cmake -S "$consumer" -B "$work/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/fp.log" 2>&1 &&
  cmake --build "$work/find_package" >>"$work/fp.log" 2>&1; then
  run_game "find_package game" "$work/find_package/consumer_game"
  run_game "find_package console game" "$work/find_package/consumer_console_game"
else
  cat "$work/fp.log" >&2
  fail "find_package consumer"
fi

# pkg-config, by hand.
export PKG_CONFIG_PATH=$libdir/pkgconfig
if c++ -o "$work/pc_game" "$consumer/game.cpp" $(pkg-config --cflags --libs WrenfallMac) -Wl,-rpath,"$libdir" &&
  cc -o "$work/pc_console_game" "$consumer/console_game.c" $(pkg-config --cflags --libs wf) -Wl,-rpath,"$libdir"; then
  run_game "pkg-config game" "$work/pc_game"
  run_game "pkg-config console game" "$work/pc_console_game"
else
  fail "pkg-config consumer"
fi

# add_subdirectory on the checkout: configured with the SDK's tests off, and
# the consumer's own sources compiled against the SDK's targets.
if cmake -S "$consumer" -B "$work/subdirectory" -G Ninja -DWRENFALL_SOURCE_DIR="$source" >"$work/sub.log" 2>&1 &&
  cmake --build "$work/subdirectory" --target CMakeFiles/consumer_game.dir/game.cpp.o \
    CMakeFiles/consumer_console_game.dir/console_game.c.o >>"$work/sub.log" 2>&1; then
  echo "add_subdirectory: configured, the games' sources compiled"
else
  cat "$work/sub.log" >&2
  fail "add_subdirectory consumer"
fi

exit "$failed"
