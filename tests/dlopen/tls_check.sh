#!/bin/sh
# The initial-exec TLS that loading the library brings must fit what glibc
# keeps for libraries loaded after start-up (about 512 bytes, shared by all
# of them). One initial-exec access anywhere in an object sets STATIC_TLS and
# puts its whole TLS segment into that reserve (for libwexil, the allocator's
# thread state included). So, for the library and each shared library it
# needs beyond glibc's own: either no STATIC_TLS and no initial-exec
# relocation, or a TLS segment that counts against a budget of 128 bytes.
#
# tls_check.sh LIBRARY
set -eu
lib=$1
budget=128
total=0
status=0
check() {
    tls=$(readelf -lW "$1" | awk '$1 == "TLS" {print $6}')
    size=$((${tls:-0}))
    static=no
    readelf -dW "$1" | grep -q 'FLAGS.*STATIC_TLS' && static=yes
    ie=$(readelf -rW "$1" | grep -c 'R_X86_64_TPOFF' || true)
    echo "$1: TLS segment $size bytes, STATIC_TLS $static, initial-exec relocations $ie"
    if [ "$static" = yes ] || [ "$ie" -gt 0 ]; then
        total=$((total + size))
    fi
}
check "$lib"
for dep in $(ldd "$lib" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
    case "${dep##*/}" in
        libc.so.*|libm.so.*|libpthread.so.*|libdl.so.*|librt.so.*|ld-linux*) continue ;;
    esac
    check "$dep"
done
if [ "$total" -gt "$budget" ]; then
    echo "initial-exec TLS of $total bytes is more than the $budget a late dlopen can count on" >&2
    status=1
fi
exit $status
