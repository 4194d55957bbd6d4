#!/bin/sh
# Installs the project into a temporary prefix and compiles every installed
# public header on its own against that prefix only. A header that needs
# something from the source tree, or that pulls in a third-party header
# (fmt, nlohmann/json, Asio, cpp-httplib, spdlog, ICU, libcurl, OpenSSL),
# fails the test.
#   check-installed-headers.sh BUILD_DIR CXX
set -eu
build=$1
cxx=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tamsor-headers.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
include=$prefix/include
[ -d "$include/tamsor" ] || { echo "no headers under $include/tamsor"; exit 1; }

status=0
count=0
for header in $(cd "$include" && find tamsor -name '*.hpp' | sort); do
    count=$((count + 1))
    deps=$(printf '#include <%s>\n' "$header" |
        "$cxx" -std=c++20 -I"$include" -I"$include/tamsor" -x c++ -M - 2>&1) || {
        echo "$header does not compile on its own:"
        echo "$deps"
        status=1
        continue
    }
    heavy=$(printf '%s\n' "$deps" | tr ' ' '\n' |
        grep -E '/(nlohmann|fmt|spdlog|asio|unicode|curl|openssl|CLI)/|asio\.hpp|httplib\.h' || true)
    if [ -n "$heavy" ]; then
        echo "$header includes third-party headers:"
        echo "$heavy"
        status=1
    fi
    if ! printf '#include <%s>\n' "$header" |
        "$cxx" -std=c++20 -Wall -Wextra -Werror -I"$include" -I"$include/tamsor" -x c++ \
            -fsyntax-only -; then
        echo "$header does not compile on its own"
        status=1
    fi
done
[ "$count" -gt 0 ] || { echo "no public headers installed"; exit 1; }
echo "$count public headers checked"
exit $status
