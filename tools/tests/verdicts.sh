#!/bin/sh
# One set of rules for what a valid dump is: every damaged copy of a small
# saved range and common dump (bytes flipped, cut, resized, on disk and in the
# logical body) gets the same verdict from `wexil verify` as from the
# library's own load (load_check: the load, its error log, then
# wexil_string_verify_crc on every string it built).
# Usage: verdicts.sh WEXIL LOAD_CHECK MAIN_JOB
set -u
T=$1
LIB=$2
JOB=$3
command -v python3 >/dev/null 2>&1 || { echo "python3 is needed to rewrite container bodies"; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/wexil_verdicts.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$W"' EXIT
"$JOB" --nodes 60 --dir "$W/db" >"$W/job" || { cat "$W/job"; echo "main job failed"; exit 1; }
C=$(ls "$W"/db/common-*.wdb)
mkdir "$W/r" "$W/c"

python3 - "$(ls "$W"/db/range-1-1-*.wdb)" "$W/r" "$C" "$W/c" <<'PY'
import struct, sys, zlib

def body_of(data):
    logical, rest = b'', data[96:-24]
    while rest:
        d = zlib.decompressobj(-15)
        logical += d.decompress(rest)
        rest = d.unused_data
    return logical[:struct.unpack('<Q', data[-16:-8])[0] - 104]

# A container around a logical body, as the library writes one (or, with
# flags 0, uncompressed), with a footer that counts the body right.
def container(head, body, flags=None):
    out = bytearray(head)
    if flags is not None:
        out[92:96] = struct.pack('<I', flags)
    if flags == 0:
        out += body
    else:
        for i in range(0, len(body), 1 << 20):
            c = zlib.compressobj(1, zlib.DEFLATED, -15)
            out += c.compress(body[i:i + (1 << 20)].ljust(1 << 20, b'\0')) + c.flush()
    return bytes(out + b'DNELIXEW' + struct.pack('<QQ', len(body) + 104, 0))

def sweep(src, outdir, steps):
    data = open(src, 'rb').read()
    head, body = data[:96], body_of(data)
    n = 0
    def put(b):
        nonlocal n
        open('%s/%04d.wdb' % (outdir, n), 'wb').write(b)
        n += 1
    put(data)
    put(container(head, body, 0))
    for i in range(0, len(data), max(1, len(data) // steps)):
        b = bytearray(data); b[i] ^= 0x5a; put(bytes(b))
    for cut in sorted({0, 50, 96, 100, 120, len(data) // 2, len(data) - 24, len(data) - 1}):
        put(data[:cut])
    put(data + b'\0'); put(data + data[-24:])
    # The logical body: every byte of the first records, then a spread; each
    # flipped two ways, so that markers, counts, lengths and values all move.
    positions = list(range(0, min(64, len(body)))) + list(range(64, len(body), max(1, len(body) // steps)))
    for i in positions:
        for x in (0x01, 0xff):
            b = bytearray(body); b[i] ^= x; put(container(head, bytes(b)))
    for cut in sorted({4, 6, 10, len(body) // 3, len(body) // 2, len(body) - 4, len(body) - 1}):
        put(container(head, body[:cut]))
    put(container(head, body + b'\0\0\0\0'))
    put(container(head, body + body[-40:]))

sweep(sys.argv[1], sys.argv[2], 160)
sweep(sys.argv[3], sys.argv[4], 80)
PY

"$T" verify --common "$C" "$W"/r/*.wdb >"$W/tool" 2>"$W/tool.err"
"$T" verify "$W"/c/*.wdb >>"$W/tool" 2>>"$W/tool.err"
"$LIB" --common "$C" "$W"/r/*.wdb >"$W/lib" 2>"$W/lib.err"
"$LIB" "$W"/c/*.wdb >>"$W/lib" 2>>"$W/lib.err"
if grep -q -e 'Sanitizer' -e 'runtime error' "$W/tool.err" "$W/lib.err"; then
    head -c 2000 "$W/tool.err" "$W/lib.err"
    exit 1
fi

# The library takes some damage the format forbids without a word: node
# records out of id order and metadata flags other than 0 and 1. The tool
# refuses those by the format; they are told apart here, not counted as
# agreement, and are the only differences let through.
paste -d '\n' "$W/tool" "$W/lib" | awk '
    NR % 2 == 1 { tool = $0; next }
    {
        lib = $0; n++
        split(tool, t, ": "); split(lib, l, ": ")
        tool_ok = (t[2] ~ /^ok/); lib_ok = (l[2] == "ok")
        if (t[1] != l[1]) { print "FAIL: the outputs do not line up: " tool " / " lib; bad++; next }
        if (tool_ok == lib_ok) next
        if (!tool_ok && lib_ok && (tool ~ /does not ascend after/ || tool ~ /metadata flag [0-9]/)) { lenient++; next }
        print "FAIL: " t[1] ": wexil verify: " substr(tool, length(t[1]) + 3) "; the library: " substr(lib, length(l[1]) + 3)
        bad++
    }
    END {
        if (n < 500) { print "FAIL: only " n " verdicts"; bad++ }
        printf "verdicts: %d dumps, %d taken by the library that the format forbids\n", n, lenient
        exit bad ? 1 : 0
    }'
status=$?
grep -q ": ok, range dump" "$W/tool" || { echo "FAIL: no range passes"; status=1; }
[ "$status" = 0 ] && echo "verdicts: the tool and the library agree"
exit "$status"
