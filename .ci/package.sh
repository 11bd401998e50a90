#!/usr/bin/env bash
# CI for what quorlin installs: a Release build installed into a temporary
# prefix (file list, headers, man pages, systemd units, the example services
# built with find_package, quorlin_add_interfaces and pkg-config, run in the
# installed quorlin-session and called with the installed quorlin and their
# generated proxies), then the .deb, unpacked and used in place: the demo
# and the examples against it.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

# mandoc and groff lint the pages and man finds them, systemd brings
# systemd-socket-activate and systemd-analyze, dpkg-dev and file let CPack
# compute the .deb's dependencies, pkgconf reads the .pc file.
source scripts/require-packages.sh
require_packages cmake make g++ mandoc groff-base man-db systemd pkgconf dpkg-dev file

work=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
build=build-package
prefix=$work/prefix
checks=0

step() { printf '\n== %s\n' "$*"; }
pass() {
    checks=$((checks + 1))
    printf 'ok: %s\n' "$*"
}
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
# Compares two texts, showing the difference when they are not equal.
same() {
    local what=$1 expected=$2 actual=$3
    if [ "$expected" != "$actual" ]; then
        diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
        fail "$what"
    fi
    pass "$what"
}
# PATH for running installed programs: nothing from the build tree.
system_path=/usr/local/bin:/usr/bin:/bin

step "Release build for the package (install prefix /usr)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUORLIN_WERROR=ON -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

step "cmake --install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
expected_files=$(
    cat <<EOF
bin/quorlin
bin/quorlin-bridge
bin/quorlin-describe
bin/quorlin-echo
bin/quorlin-idl
bin/quorlin-servicemanager
bin/quorlin-session
include/quorlin/binder.h
include/quorlin/ipc.h
include/quorlin/parcel.h
include/quorlin/ref_base.h
include/quorlin/service.h
include/quorlin/service_manager.h
include/quorlin/status.h
include/quorlin/string16.h
include/quorlin/string8.h
include/quorlin/text_output.h
include/quorlin/unique_fd.h
include/quorlin/vector.h
lib/systemd/system/quorlin-servicemanager.service
lib/systemd/system/quorlin-servicemanager.socket
$libdir/cmake/Quorlin/QuorlinConfig.cmake
$libdir/cmake/Quorlin/QuorlinConfigVersion.cmake
$libdir/cmake/Quorlin/QuorlinInterfaces.cmake
$libdir/cmake/Quorlin/QuorlinTargets-release.cmake
$libdir/cmake/Quorlin/QuorlinTargets.cmake
$libdir/libquorlin_ipc.a
$libdir/libquorlin_platform.a
$libdir/pkgconfig/quorlin.pc
share/bash-completion/completions/quorlin
share/bash-completion/completions/quorlin-bridge
share/bash-completion/completions/quorlin-describe
share/bash-completion/completions/quorlin-echo
share/bash-completion/completions/quorlin-idl
share/bash-completion/completions/quorlin-servicemanager
share/bash-completion/completions/quorlin-session
share/doc/quorlin/LICENSE
share/doc/quorlin/README.md
share/doc/quorlin/architecture.md
share/doc/quorlin/copyright
share/doc/quorlin/examples/counter/CMakeLists.txt
share/doc/quorlin/examples/counter/counter.cpp
share/doc/quorlin/examples/counter/counter.qidl
share/doc/quorlin/examples/definition/CMakeLists.txt
share/doc/quorlin/examples/definition/counter.qidl
share/doc/quorlin/examples/definition/counter_caller.cpp
share/doc/quorlin/examples/definition/counter_service.cpp
share/doc/quorlin/examples/greeter/CMakeLists.txt
share/doc/quorlin/examples/greeter/greeter.cpp
share/man/man1/quorlin-bridge.1
share/man/man1/quorlin-describe.1
share/man/man1/quorlin-echo.1
share/man/man1/quorlin-idl.1
share/man/man1/quorlin-session.1
share/man/man1/quorlin.1
share/man/man8/quorlin-servicemanager.8
EOF
)
same "installed files: the programs, library, public headers and data, nothing else" \
    "$(LC_ALL=C sort <<<"$expected_files")" \
    "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"

for header in "$prefix"/include/quorlin/*.h; do
    echo "#include <quorlin/$(basename "$header")>" |
        g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
        fail "installed header $(basename "$header") compiles on its own"
done
pass "every installed header compiles on its own with only the installed headers"

step "Man pages"
for page in quorlin:1 quorlin-echo:1 quorlin-session:1 quorlin-bridge:1 quorlin-idl:1 \
    quorlin-describe:1 quorlin-servicemanager:8; do
    found=$(MANPATH="$prefix/share/man" man -w "${page#*:}" "${page%:*}")
    same "man ${page#*:} ${page%:*} finds the installed page" \
        "$prefix/share/man/man${page#*:}/${page%:*}.${page#*:}" "$found"
done
# Indexed, mandoc also checks every cross-reference between the pages; the
# one page outside the package (systemd.socket(5)) may be absent here.
man_index=$work/man
cp -r "$prefix/share/man" "$man_index"
makewhatis "$man_index"
lint=$(MANPATH="$man_index" mandoc -T lint -W style "$man_index"/man1/*.1 "$man_index"/man8/*.8 2>&1 |
    grep -v 'referenced manual not found: Xr systemd\.socket 5$' || true)
same "mandoc -T lint -W style: no message" "" "$lint"

step "systemd units"
same "the service unit runs the installed manager" \
    "ExecStart=$prefix/bin/quorlin-servicemanager" \
    "$(grep '^ExecStart=' "$prefix/lib/systemd/system/quorlin-servicemanager.service")"
# Any message counts: systemd-analyze exits 0 on unknown keys and only says so.
verify=$(MANPATH="$prefix/share/man" systemd-analyze verify \
    "$prefix"/lib/systemd/system/quorlin-servicemanager.socket \
    "$prefix"/lib/systemd/system/quorlin-servicemanager.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
same "systemd-analyze verify accepts both units, without a message" "" "$verify"

step "The example service, built against the installed package"
readme_example=$(sed -n '/^```cpp$/,/^```$/p' README.md | sed '1d;$d')
same "README.md shows examples/greeter/greeter.cpp as it is" \
    "$(cat examples/greeter/greeter.cpp)" "$readme_example"
cmake -S "$prefix/share/doc/quorlin/examples/greeter" -B "$work/greeter" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/greeter" >/dev/null
pass "the installed examples/greeter builds with find_package(Quorlin)"
pkg_flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs quorlin)
# No -std here: the flags from pkg-config must bring C++20 themselves.
# shellcheck disable=SC2086 # the flags are words
g++ -Wall -Wextra -Werror -o "$work/greeter-pc" examples/greeter/greeter.cpp $pkg_flags
pass "examples/greeter builds with pkg-config alone ($pkg_flags)"

# Starts the greeter in the background of a session, waits until it is
# registered, calls it; the output must show the call's reply.
cat >"$work/call-greeter.sh" <<'EOF'
greeter=$1
"$greeter" &
for _ in $(seq 100); do
    quorlin check greeter | grep -q ': found$' && break
    sleep 0.05
done
quorlin list
quorlin call greeter 1 s16 world
echo "exit $?"
quorlin call greeter 2
echo "exit $?"
kill $!
EOF
greeting=$(printf '%s\n' 'Found 1 services:' \
    "$(printf '0\tgreeter: [example.IGreeter]')" \
    'Result: Parcel(s16 "Hello, world")' 'exit 0' 'Result: Parcel(error BAD_VALUE)' 'exit 10')
for greeter in "$work/greeter/greeter" "$work/greeter-pc"; do
    same "$(basename "$greeter") in the installed quorlin-session, called by the installed quorlin" \
        "$greeting" \
        "$(env -u QUORLIN_SERVICE_MANAGER PATH="$prefix/bin:$system_path" timeout 60 \
            "$prefix/bin/quorlin-session" -- bash "$work/call-greeter.sh" "$greeter" 2>/dev/null)"
done

# The counter example: a counter handed from one client process to another,
# both told when the factory that owns it is killed. Written with the
# interface language, it takes at most half the lines it took by hand (183).
counter_lines=$(cat examples/counter/* | wc -l)
[ "$counter_lines" -le 91 ] || fail "examples/counter is at most 91 lines: $counter_lines"
pass "examples/counter is $counter_lines lines, at most 91"
cmake -S "$prefix/share/doc/quorlin/examples/counter" -B "$work/counter" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/counter" >/dev/null
pass "the installed examples/counter builds with find_package(Quorlin)"
cat >"$work/run-counter.sh" <<'EOF'
dir=$1
"$dir/counter-factory" &
factory=$!
"$dir/counter-client" watcher &
watcher=$!
for _ in $(seq 100); do
    quorlin check counter-watcher | grep -q ': found$' &&
        quorlin check counter-factory | grep -q ': found$' && break
    sleep 0.05
done
"$dir/counter-client" >"$dir/client.out" &
client=$!
until grep -q died "$dir/client.out" 2>/dev/null || grep -q count "$dir/client.out" 2>/dev/null; do
    sleep 0.05
done
sleep 0.2
kill -9 $factory
wait $watcher
echo "watcher exit $?"
wait $client
echo "client exit $?"
cat "$dir/client.out"
EOF
same "the counter example: passed to a second process, both told of the factory's death" \
    "$(printf '%s\n' 'watcher: count 2' "watcher: the counter's service died" 'watcher exit 0' \
        'client exit 0' 'client: count 1' "client: the counter's service died")" \
    "$(env -u QUORLIN_SERVICE_MANAGER PATH="$prefix/bin:$system_path" timeout 60 \
        "$prefix/bin/quorlin-session" -- bash "$work/run-counter.sh" "$work/counter" 2>/dev/null)"

# The definition of the language's documentation, compiled by the installed
# quorlin-idl through quorlin_add_interfaces, served, called through its
# generated proxy, described back, and called with a wrong type.
cmake -S "$prefix/share/doc/quorlin/examples/definition" -B "$work/definition" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/definition" >/dev/null
pass "the installed examples/definition builds with find_package(Quorlin) and quorlin_add_interfaces"
cat >"$work/run-definition.sh" <<'EOF'
dir=$1
"$dir/counter-service" &
for _ in $(seq 100); do
    quorlin check example-counter | grep -q ': found$' && break
    sleep 0.05
done
"$dir/counter-caller"
echo "caller exit $?"
quorlin-describe example-counter
echo "describe exit $?"
quorlin call example-counter 1 s16 x
echo "call exit $?"
kill $!
EOF
definition_run=$(printf '%s\n' 'count after add(5): 5' 'post told the callback: hello' \
    'a spawned counter counts from 0' 'snapshot: 5' 'caller exit 0' \
    'interface example.ICounter' '  1 add(i32 delta)' '  2 count() -> (i32 value)' \
    '  3 oneway post(s16 message, example.ICallback callback)' \
    '  4 spawn() -> (example.ICounter counter)' '  5 snapshot() -> (fd file)' 'describe exit 0' \
    'Result: Parcel(error BAD_TYPE)' 'call exit 10')
same "the definition served and called, printed back by quorlin-describe, a wrong type refused" \
    "$definition_run" \
    "$(env -u QUORLIN_SERVICE_MANAGER PATH="$prefix/bin:$system_path" timeout 60 \
        "$prefix/bin/quorlin-session" -- bash "$work/run-definition.sh" "$work/definition" 2>/dev/null)"

step "The installed bash completion"
for program in quorlin-echo quorlin-servicemanager quorlin-session quorlin-bridge quorlin-idl \
    quorlin-describe; do
    same "the completion for $program is the one file" \
        "$(cat completion/quorlin.bash)" "$(cat "$prefix/share/bash-completion/completions/$program")"
done
same "the installed architecture page is docs/architecture.md" \
    "$(cat docs/architecture.md)" "$(cat "$prefix/share/doc/quorlin/architecture.md")"
completion=$(env -u QUORLIN_SERVICE_MANAGER PATH="$prefix/bin:$system_path" timeout 60 \
    "$prefix/bin/quorlin-session" -- bash -c '
        source "$1"
        quorlin-echo --daemon greeter >/dev/null || exit 1
        COMP_LINE="quorlin call gr"; COMP_POINT=${#COMP_LINE}
        COMP_WORDS=(quorlin call gr); COMP_CWORD=2
        _quorlin quorlin gr call
        echo "${COMPREPLY[*]}"' _ "$prefix/share/bash-completion/completions/quorlin" 2>/dev/null)
same "the installed completion offers a registered name" "greeter" "$completion"

step "The .deb"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quorlin_*.deb)
[ "$(echo "$deb" | wc -l)" = 1 ] || fail "one .deb: $deb"
pass "cpack made $(basename "$deb")"
same "package name and version" "quorlin 0.1.0" \
    "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "Depends names libc6 and libstdc++6: $depends"
pass "Depends: $depends"
dpkg-deb -f "$deb" Description | grep -q 'Licence: MIT' || fail "the description names the licence"
pass "the description names the licence"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
same "the .deb holds the same files as the install, under /usr" \
    "$(LC_ALL=C sort <<<"$expected_files")" \
    "$(cd "$unpacked/usr" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"
grep -q '^License: MIT' "$unpacked/usr/share/doc/quorlin/copyright" ||
    fail "/usr/share/doc/quorlin/copyright names the licence"
pass "/usr/share/doc/quorlin/copyright names the licence"
same "the packaged service unit runs /usr/bin/quorlin-servicemanager" \
    "ExecStart=/usr/bin/quorlin-servicemanager" \
    "$(grep '^ExecStart=' "$unpacked/usr/lib/systemd/system/quorlin-servicemanager.service")"

step "The demo from the unpacked .deb"
same "the demo's programs come from the unpacked .deb" "$unpacked/usr/bin/quorlin" \
    "$(PATH="$unpacked/usr/bin:$system_path" command -v quorlin)"
demo() {
    env -u QUORLIN_SERVICE_MANAGER PATH="$1:$system_path" timeout 60 \
        "$1/quorlin-session" -- bash scripts/demo-steps.sh 2>/dev/null
}
demo_output=$(demo "$unpacked/usr/bin")
printf '%s\n' "$demo_output"
same "the demo from the .deb prints what the demo from the build prints" \
    "$(demo "$source_dir/$build/bin")" "$demo_output"
for line in 'Found 3 services:' \
    'Result: Parcel(i32 7, token "alpha.IAlpha", i32 5, s16 "hi", null)' \
    'Service delta: not found'; do
    grep -qxF "$line" <<<"$demo_output" || fail "the demo shows: $line"
done
pass "the demo from the .deb lists, checks and calls the sample services"

step "The example against the unpacked .deb"
cmake -S examples/greeter -B "$work/greeter-deb" -DCMAKE_PREFIX_PATH="$unpacked/usr" >/dev/null
cmake --build "$work/greeter-deb" >/dev/null
same "greeter built against the .deb, in its quorlin-session" "$greeting" \
    "$(env -u QUORLIN_SERVICE_MANAGER PATH="$unpacked/usr/bin:$system_path" timeout 60 \
        "$unpacked/usr/bin/quorlin-session" -- bash "$work/call-greeter.sh" \
        "$work/greeter-deb/greeter" 2>/dev/null)"

# The installed quorlin-idl is found from the package's own folder, so the
# generated code builds from a tree unpacked anywhere.
cmake -S examples/definition -B "$work/definition-deb" -DCMAKE_PREFIX_PATH="$unpacked/usr" >/dev/null
cmake --build "$work/definition-deb" >/dev/null
same "examples/definition built against the .deb, in its quorlin-session" "$definition_run" \
    "$(env -u QUORLIN_SERVICE_MANAGER PATH="$unpacked/usr/bin:$system_path" timeout 60 \
        "$unpacked/usr/bin/quorlin-session" -- bash "$work/run-definition.sh" \
        "$work/definition-deb" 2>/dev/null)"

printf '\npackage checks: %d passed, 0 failed\n' "$checks"
