#!/bin/sh
# Checks the dynamic symbol table of the shared library: no C++ (mangled) name
# is exported, and every exported name is declared in a public header.
set -eu
lib=$1
incdir=$2
syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u)
status=0
for s in $syms; do
    case "$s" in
        _Z*) echo "mangled symbol exported: $s"; status=1; continue ;;
        _init|_fini|_edata|_end|__bss_start) continue ;;
    esac
    if ! grep -qw -- "$s" "$incdir"/*.h; then
        echo "exported but not declared in a public header: $s"
        status=1
    fi
done
[ -n "$syms" ] || { echo "no symbols exported"; status=1; }
exit $status
