#!/bin/sh
# Installs the project into a temporary prefix, builds the example runner
# against the installed package only (a copy of its sources, with CMake's
# find_package and with pkg-config), and runs both builds against the
# installed tamsor-devserver with two "RunTest" commands queued: each must
# send two results records and upload two data files, then stop on "Wait".
#   check-runner.sh BUILD_DIR RUNNER_SOURCE_DIR CXX
set -eu
build=$1
runner_source=$2
cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tamsor-runner.XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cp -r "$runner_source" "$work/runner"

# With CMake: find_package(Tamsor) from the prefix.
cmake -S "$work/runner" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

# With pkg-config.
pc=$(find "$prefix" -name tamsor.pc)
[ -n "$pc" ] || { echo "no tamsor.pc installed"; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir tamsor)
# shellcheck disable=SC2046
"$cxx" -Wall -Wextra -Werror "$work/runner/main.cpp" -o "$work/runner-pc" \
    $(pkg-config --cflags --libs tamsor) -Wl,-rpath,"$libdir"

mkdir -p "$work/preferences" "$work/root"
export TORVOS_PREFERENCES_DIR="$work/preferences" TORVOS_ROOT="$work/root"

# A fresh server for each run, so the device is always the first one enrolled.
start_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    "$prefix/bin/tamsor-devserver" --port 0 >"$work/server.out" 2>&1 &
    server_pid=$!
    base=
    for _ in $(seq 100); do
        base=$(sed -n 's/^base URL //p' "$work/server.out")
        [ -n "$base" ] && break
        sleep 0.1
    done
    [ -n "$base" ] || { echo "tamsor-devserver did not start:"; cat "$work/server.out"; exit 1; }
    root=${base%%/torvos/*}
    printf '{"Server": 5, "CustomServerURL": "%s"}\n' "$base" \
        >"$work/preferences/com.velmora.Diagnostics.json"
}

control() {
    if [ "$1" = GET ]; then
        curl -fsS --max-time 10 "$root/_control/$2"
    else
        curl -fsS --max-time 10 -X "$1" -H 'Content-Type: application/json' \
            --data "${3:-{\}}" "$root/_control/$2"
    fi
}

status=0
for runner in "$work/cmake-build/tamsor-runner" "$work/runner-pc"; do
    start_server
    control POST command '{"deviceId": "DEV-0001", "command": "RunTest", "testId": 7, "data": {"loops": 2}}' >/dev/null
    control POST command '{"deviceId": "DEV-0001", "command": "RunTest", "testId": 8}' >/dev/null
    rm -rf "$work/run" && mkdir "$work/run"
    if ! "$runner" C02XK1ZQJGH5 "$work/run" >"$work/run.out" 2>&1; then
        echo "$runner failed:"
        cat "$work/run.out"
        status=1
        continue
    fi
    state=$(control GET state)
    for expected in 'RunTest 7' 'RunTest 8' 'Wait'; do
        grep -qx "$expected" "$work/run.out" || {
            echo "$runner: no \"$expected\" in its output:"
            cat "$work/run.out"
            status=1
        }
    done
    for count in '"results": *2[,}]' '"uploads": *2[,}]'; do
        printf '%s\n' "$state" | grep -Eq "$count" || {
            echo "$runner: server state does not match $count: $state"
            status=1
        }
    done
    # An uploaded file is deleted once the server has it.
    if [ -n "$(ls "$work/run")" ]; then
        echo "$runner left files behind: $(ls "$work/run")"
        status=1
    fi
done
exit $status
