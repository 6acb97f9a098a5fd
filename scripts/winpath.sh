#!/bin/sh
# Prints each path as a Windows program under Wine names it: on drive Z:, which Wine maps to this
# system's root, with backslashes. The one conversion the scripts, the tests and CMake all call.
# Usage: scripts/winpath.sh PATH...
for path in "$@"; do
    printf 'Z:%s\n' "$(printf '%s' "$path" | tr '/' '\\')"
done
