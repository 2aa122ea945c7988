#!/bin/sh
# Checks the dynamic symbol table of the shared library. Defined: no C++
# (mangled) name is exported, and every exported name is declared in a public
# header. Undefined: nothing weak beyond the toolchain's own hooks (a weak
# reference that nothing defines, such as the init function of an extern
# thread_local, is a hole a host could fill by accident), no C++ name that
# does not come versioned from libstdc++, and no allocator or library name,
# since the allocator is linked in and hidden.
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

nm -D --undefined-only "$lib" | awk '{print $1, $2}' >"${TMPDIR:-/tmp}/check_exports.$$"
while read -r kind name; do
    base=${name%%@*}
    case "$kind" in
        w|v)
            case "$base" in
                __gmon_start__|__cxa_finalize|_ITM_registerTMCloneTable|_ITM_deregisterTMCloneTable) ;;
                *) echo "undefined weak symbol: $name"; status=1 ;;
            esac ;;
    esac
    case "$name" in
        _Z*@GLIBCXX_*|_Z*@CXXABI_*) ;;
        _Z*) echo "undefined C++ symbol outside libstdc++: $name"; status=1 ;;
    esac
    case "$base" in
        wexil_*|je_*|mallocx|rallocx|dallocx|sdallocx|sallocx|xallocx|nallocx|mallctl*|malloc_stats_print|malloc_usable_size)
            echo "undefined library or allocator symbol: $name"; status=1 ;;
    esac
done <"${TMPDIR:-/tmp}/check_exports.$$"
rm -f "${TMPDIR:-/tmp}/check_exports.$$"
exit $status
