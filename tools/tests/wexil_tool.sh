#!/bin/sh
# The wexil tool against files the library wrote (through the main job):
# whole ones, and copies that are cut, damaged or of the wrong kind.
# Usage: wexil_tool.sh WEXIL MAIN_JOB
set -u
T=$1
JOB=$2
W=$(mktemp -d "${TMPDIR:-/tmp}/wexil_tool_test.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$W"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# run EXPECTED_STATUS PATTERN_OR_EMPTY ARGS...: runs the tool, checks the exit
# status, that the pattern is in stdout+stderr, and that nothing crashed.
run() {
    want=$1 pat=$2
    shift 2
    "$T" "$@" >"$W/out" 2>"$W/err"
    got=$?
    cat "$W/out" "$W/err" >"$W/all"
    [ "$got" = "$want" ] || fail "wexil $* exited $got, want $want: $(head -c 300 "$W/all")"
    [ -z "$pat" ] || grep -q -e "$pat" "$W/all" || fail "wexil $*: no '$pat' in: $(head -c 300 "$W/all")"
    if grep -q -e 'Sanitizer' -e 'runtime error' "$W/err"; then fail "wexil $*: $(head -c 600 "$W/err")"; fi
}

D=$W/db
"$JOB" --nodes 3000 --dir "$D" >"$W/job" || { cat "$W/job"; echo "main job failed"; exit 1; }
C=$(ls "$D"/common-*.wdb)
R=$(ls "$D"/range-1-1-*.wdb)
H=$D/logins.hist
[ -f "$C" ] && [ -f "$R" ] && [ -f "$H" ] || { ls "$D"; echo "main job files missing"; exit 1; }

# ---- whole files
run 0 "footer check: ok" info "$C"
run 0 "footer check: ok" info "$C" "$R" "$H"
grep -c "footer check: ok\|header CRC: .*, ok" "$W/out" | grep -qx 3 || fail "info of three files: $(head -c 300 "$W/all")"
run 0 "kind: common dump, 2 node types" info "$C"
run 0 "kind: range dump, type 1" info "$R"
run 0 "header CRC: .*, ok" info "$H"
run 0 "" verify "$D"/*.wdb "$H"
run 0 "range dump, type 1, .* nodes" verify "$R"
# Counts read as people write them: "1 block", never "1 blocks".
run 0 "common dump, 2 node types, [0-9]* expiry entries, 1 block$" verify "$C"
"$T" info "$C" "$R" "$H" >"$W/all" 2>&1
"$T" dump "$C" >>"$W/all" 2>&1
"$T" verify "$D"/*.wdb "$H" >>"$W/all" 2>&1
grep -E "(^|[^0-9])1 (blocks|bytes|entries|expiry entries|nodes|fields|alias sets|node types|records)" "$W/all" &&
    fail "a count of 1 with a plural"
run 0 "field 0: string, fixed length 8 (fixed field)" dump "$C"
# A fixed string shows its value, not the zero padding it is stored with.
run 0 '"index":0,"type":"string","len":8,.*"crc_ok":true,"text":"[A-Z][A-Z]"}' dump --json "$R"
"$T" dump --json "$R" | grep -q 'u0000' && fail "dump --json shows the padding of fixed strings"
run 0 '^  0 string "[A-Z][A-Z]" crc [0-9a-f]*$' dump "$R"
run 0 "field 4: references to type 1, inverse field 4, edge metadata { 0: micro buffer, 8 bytes }" dump "$C"
run 0 "field 5: reference to type 2, inverse field 2, dependent" dump "$C"
run 0 "expiry queue: [1-9][0-9]* entries" dump "$C"
run 0 "^node 1$" dump "$R"
run 0 "alias set 0: \"Anna Müller\"" dump "$R"
run 0 "\[de\] \"Arbeitet seit" dump --common "$C" "$R"
run 0 '^{"kind":"node","type":1,"id":1,' dump --json "$R"
run 0 '"kind":"expiry"' dump --json "$C"
# Every JSON line is an object of its own.
"$T" dump --json "$R" | grep -v -c '^{.*}$' | grep -qx 0 || fail "dump --json: a line that is not an object"
# The snapshot directory as a whole: its manifest, every file at its size,
# every range hash against the manifest.
run 0 "ok, snapshot, generation 1, 3 files, .* every range hash as the manifest says" verify "$D"
run 0 "generation: 1" info "$D"
run 0 "^[0-9a-f]\{32\}  $R  type 1, ids 1-" hash "$D"
S=$W/snap
cp -r "$D" "$S"
printf 'x' >>"$(ls "$S"/range-2-1-*.wdb)"
run 1 "has .* bytes, the manifest says" verify "$S"
run 1 "MISMATCH: the file has" info "$S"
cp "$D"/range-2-1-*.wdb "$S"/
printf '\001' | dd of="$S/MANIFEST" bs=1 seek=40 conv=notrunc 2>/dev/null
run 1 "CRC does not match" verify "$S"
run 1 "CRC does not match" hash "$S"
# The hash of a range equals what the save returned in the main job.
first=$(sed -n 's/.*(first \([0-9a-f]*\)).*/\1/p' "$W/job")
R2=$(ls "$D"/range-2-1-*.wdb)
run 0 "^$first  $R  type 1" hash "$C" "$R" "$R2"
grep -q warning "$W/err" && fail "hash of every range warns: $(cat "$W/err")"
# Given only some ranges, a warning per range whose references reach the
# others; the hash is printed and the status stays 0.
run 0 "^$first  $R  type 1" hash "$C" "$R"
grep -q "^wexil: $R: warning: its references reach [0-9]* nodes whose ranges were not given (type 2: [0-9]*)" "$W/err" ||
    fail "hash of one range: no warning: $(cat "$W/err")"
[ "$(wc -l <"$W/err")" = 1 ] || fail "hash of one range: more than one warning line: $(cat "$W/err")"
run 0 "one side of a reference only" hash --help
run 0 "of 1500 records shown" history "$H"
run 0 "^1700000007 node [0-9]* crc [0-9a-f]* ok data" history --from 1700000007 --to 1700000007 "$H"
run 0 "^1 of 1500 records shown" history --from 1700000007 --to 1700000013 --to 1700000007 "$H"
run 0 "^0 of 1500 records shown" history --from 5 --to 4 "$H"
run 0 '"kind":"record"' history --json "$H"
node=$("$T" history "$H" | sed -n '1s/^[0-9]* node \([0-9]*\) .*/\1/p')
"$T" history --node "$node" "$H" | grep -v "records shown" | grep -v " node $node " && fail "history --node shows other nodes"

# ---- command lines
for c in info verify dump history hash; do run 0 "usage: wexil $c" "$c" --help; done
run 0 "usage: wexil COMMAND" --help
# A wrong command line: one line that says what is wrong, and where help is.
usage_error() {
    run 2 "$@"
    [ "$(wc -l <"$W/all")" = 1 ] && grep -q "; see wexil --help$" "$W/all" ||
        fail "wexil $*: not one line ending in 'see wexil --help': $(head -c 300 "$W/all")"
}
usage_error "unknown command" frobnicate
usage_error "no command given"
usage_error "info takes one FILE or more" info
usage_error "unknown option" verify --bogus "$C"
usage_error "needs a value" history "$H" --from
usage_error "not a 64-bit integer" history --from 12x "$H"
usage_error "hash takes COMMON" hash "$C"

# ---- missing, unreadable, wrong kind
run 1 "cannot open" info "$W/nope.wdb"
run 1 "1 of 2 files failed" info "$C" "$W/nope.wdb"
grep -q "footer check: ok" "$W/out" || fail "info of a good and a missing file: the good one is not shown"
run 1 "nope.wdb: FAILED: cannot open" verify "$C" "$W/nope.wdb"
run 1 "not a regular file" info "$W"
: >"$W/empty"
run 1 "empty file" info "$W/empty"
run 1 "empty file" history "$W/empty"
echo "hello, I am not a database" >"$W/text"
run 1 "neither a WDB container nor a history log" info "$W/text"
run 1 "not a history file" history "$W/text"
run 1 "not a history file" history "$C"
run 1 "a history log, not a dump" dump "$H"
mkdir "$W/alone" && cp "$R" "$W/alone/r.wdb"
run 1 "give --common FILE" verify "$W/alone/r.wdb"
run 1 "give --common FILE" dump "$W/alone/r.wdb"
run 0 "ok, range dump" verify --common "$C" "$W/alone/r.wdb"
run 1 "no schema marker" verify --common "$R" "$W/alone/r.wdb"
run 1 "not a range dump" hash "$C" "$C"

size=$(wc -c <"$R")
# ---- cut files: at every sixteenth, and around header, footer and blocks
for n in 0 8 50 95 96 100 119 120 121 $((size / 16)) $((size / 8)) $((size / 4)) $((size / 2)) \
    $((size * 3 / 4)) $((size - 25)) $((size - 24)) $((size - 9)) $((size - 1)); do
    head -c "$n" "$R" >"$W/cut.wdb"
    run 1 "" verify --common "$C" "$W/cut.wdb"
    run 1 "" info "$W/cut.wdb"
    run 1 "" dump --common "$C" "$W/cut.wdb"
    run 1 "" hash "$C" "$W/cut.wdb"
done
# A cut file is called what it is.
for n in 100 $((size / 2)) $((size - 1)); do
    head -c "$n" "$R" >"$W/cut.wdb"
    run 1 "FAILED: truncated" verify --common "$C" "$W/cut.wdb"
    run 1 "truncated" info "$W/cut.wdb"
done
head -c 60 "$C" >"$W/cut.wdb"
run 1 "too short for the 96-byte container header" info "$W/cut.wdb"
# One more byte at the end: the footer is no longer where the body ends.
cp "$R" "$W/long.wdb" && printf 'x' >>"$W/long.wdb"
run 1 "FAILED" verify --common "$C" "$W/long.wdb"

# ---- damaged bytes: flip(FILE OFFSET) xors one byte in place
flip() {
    b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $((b ^ 0x5a)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
# Magic, version, end magic and count are always caught.
for off in 0 7 88 $((size - 24)) $((size - 20)) $((size - 2)); do
    cp "$R" "$W/bad.wdb" && flip "$W/bad.wdb" "$off"
    run 1 "" verify --common "$C" "$W/bad.wdb"
    run 1 "" dump --common "$C" "$W/bad.wdb"
done
# Inside the compressed body a flip may even leave a valid dump (the count is
# no checksum); whatever it does, it gives a verdict and never a crash.
for off in 20 92 120 200 $((size / 3)) $((size / 2)) $((size - 30)); do
    cp "$R" "$W/bad.wdb" && flip "$W/bad.wdb" "$off"
    "$T" verify --common "$C" "$W/bad.wdb" >/dev/null 2>"$W/err"
    [ $? -le 1 ] || fail "verify with byte $off flipped"
    grep -q -e 'Sanitizer' -e 'runtime error' "$W/err" && fail "verify, byte $off: $(head -c 600 "$W/err")"
done
cp "$C" "$W/badc.wdb" && flip "$W/badc.wdb" 88
run 1 "format version" info "$W/badc.wdb"
csize=$(wc -c <"$C")
cp "$C" "$W/badc.wdb" && flip "$W/badc.wdb" $((csize - 9))
run 1 "footer check: failed" info "$W/badc.wdb"
cp "$C" "$W/badc.wdb" && flip "$W/badc.wdb" $((csize - 16))
run 1 "footer: count mismatch" verify "$W/badc.wdb"
cp "$C" "$W/badc.wdb" && flip "$W/badc.wdb" $((csize - 24))
run 1 "end magic" verify "$W/badc.wdb"

# History logs: a damaged record, a damaged header, an interrupted append.
hsize=$(wc -c <"$H")
cp "$H" "$W/bad.hist" && flip "$W/bad.hist" $((32 + 32 * 7 + 20))
run 1 "1 of 1500 records have a bad CRC" verify "$W/bad.hist"
run 1 "bad CRC" history "$W/bad.hist"
run 1 "1700000049 node [0-9]* crc [0-9a-f]* BAD" history --from 1700000049 --to 1700000049 "$W/bad.hist"
cp "$H" "$W/bad.hist" && flip "$W/bad.hist" 20
run 1 "header CRC" verify "$W/bad.hist"
cp "$H" "$W/bad.hist" && flip "$W/bad.hist" 24
run 1 "" history "$W/bad.hist"
head -c $((hsize - 5)) "$H" >"$W/cut.hist"
run 1 "incomplete record" verify "$W/cut.hist"
run 0 "incomplete record at the end" info "$W/cut.hist"
run 0 "1499 of 1499 records shown" history "$W/cut.hist"
head -c 20 "$H" >"$W/cut.hist"
run 1 "too short for the 32-byte history header" history "$W/cut.hist"

# ---- damaged records inside a whole container: rewrite the logical body
# with each of many bytes changed, recompressed, with a correct footer, so
# only the record parser can tell. Needs python3 for the raw DEFLATE.
if command -v python3 >/dev/null 2>&1; then
    python3 - "$R" "$W/mut" <<'PY'
import struct, sys, zlib
src, outdir = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
head, body = data[:96], data[96:-24]
logical, rest = b'', body
while rest:
    d = zlib.decompressobj(-15)
    logical += d.decompress(rest)
    rest = d.unused_data
n = struct.unpack('<Q', data[-16:-8])[0] - 104
logical = logical[:n]
def write(name, body):
    out = bytearray(head)
    for i in range(0, len(body), 1 << 20):
        blk = body[i:i + (1 << 20)].ljust(1 << 20, b'\0')
        c = zlib.compressobj(1, zlib.DEFLATED, -15)
        out += c.compress(blk) + c.flush()
    out += b'DNELIXEW' + struct.pack('<QQ', len(body) + 104, 0)
    open('%s/%s.wdb' % (outdir, name), 'wb').write(bytes(out))
import os
os.makedirs(outdir)
write('same', logical)
step = max(1, n // 100)
for i in list(range(0, 40)) + list(range(40, n, step)):
    b = bytearray(logical)
    b[i] ^= 0xff
    write('flip%07d' % i, bytes(b))
for cut in (4, 6, 10, n // 2, n - 1):
    write('short%07d' % cut, logical[:cut])
write('longer', logical + b'\0\0\0\0')
PY
    run 0 "ok, range dump" verify --common "$C" "$W/mut/same.wdb"
    # The sanitizer run thins sweeps (WEXIL_SWEEP_STRIDE): here to one flip in
    # twice the stride, since each flip costs three runs of the tool.
    stride=${WEXIL_SWEEP_STRIDE:-1}
    [ "$stride" -gt 1 ] && stride=$((stride * 2))
    k=0
    for f in "$W"/mut/flip*.wdb; do
        k=$((k + 1))
        [ $((k % stride)) -eq 0 ] || continue
        # A changed value byte may still be a valid dump; a crash never is.
        "$T" verify --common "$C" "$f" >"$W/out" 2>"$W/err"
        st=$?
        [ $st -le 1 ] || fail "verify $f exited $st"
        grep -q -e 'Sanitizer' -e 'runtime error' "$W/err" && fail "verify $f: $(head -c 600 "$W/err")"
        "$T" dump --json --common "$C" "$f" >/dev/null 2>"$W/err"
        st=$?
        [ $st -le 1 ] || fail "dump $f exited $st"
        grep -q -e 'Sanitizer' -e 'runtime error' "$W/err" && fail "dump $f: $(head -c 600 "$W/err")"
        if [ $st = 0 ]; then
            # What our reader accepts, the library must load too.
            "$T" hash "$C" "$f" >/dev/null 2>"$W/err" || fail "hash $f after a clean verify: $(head -c 300 "$W/err")"
        fi
    done
    # Markers and counts at the start are never a valid change.
    for i in 0 1 2 3 6 10; do
        run 1 "" verify --common "$C" "$W/mut/flip$(printf %07d $i).wdb"
    done
    for f in "$W"/mut/short*.wdb "$W/mut/longer.wdb"; do run 1 "" verify --common "$C" "$f"; done

    # Files the library refuses, or whose string content changed under its
    # CRC: verify fails them, and hash refuses each with the same message.
    python3 - "$R" "$R2" "$W/craft" "$T" <<'PY'
import json, os, struct, subprocess, sys, zlib
r, r2, outdir, tool = sys.argv[1:5]
def parts(path):
    data = open(path, 'rb').read()
    logical, rest = b'', data[96:-24]
    while rest:
        d = zlib.decompressobj(-15)
        logical += d.decompress(rest)
        rest = d.unused_data
    return data[:96], logical[:struct.unpack('<Q', data[-16:-8])[0] - 104]
def write(name, head, body, flags=0x100):
    out = bytearray(head)
    out[92:96] = struct.pack('<I', flags)
    if flags:
        for i in range(0, len(body), 1 << 20):
            c = zlib.compressobj(1, zlib.DEFLATED, -15)
            out += c.compress(body[i:i + (1 << 20)].ljust(1 << 20, b'\0')) + c.flush()
    else:
        out += body
    out += b'DNELIXEW' + struct.pack('<QQ', len(body) + 104, 0)
    open(os.path.join(outdir, name), 'wb').write(bytes(out))
os.makedirs(outdir)
head, body = parts(r)
# A letter of a text entry changed, its CRC left as it was.
i = body.index(b'Works as a')
write('crc.wdb', head, body[:i] + b'w' + body[i + 1:])
# The same body in an uncompressed container (flags 0).
write('flat.wdb', head, body, 0)
# A city's references list naming its first person twice.
node = json.loads(subprocess.run([tool, 'dump', '--json', r2], capture_output=True, text=True).stdout.split('\n')[1])
refs = [x['dst'] for f in node['fields'] if f['type'] == 'references' for x in f['refs']]
head2, body2 = parts(r2)
pat = struct.pack('<IBIB', refs[0], 0, refs[1], 0)
i = body2.index(pat)
write('dup.wdb', head2, body2[:i] + struct.pack('<IBIB', refs[0], 0, refs[0], 0) + body2[i + len(pat):])
PY
    for c in "crc.wdb:string does not match the stored CRC" "flat.wdb:not block-compressed" "dup.wdb:lists node [0-9]* twice"; do
        f=$W/craft/${c%%:*}
        run 1 "FAILED: .*${c#*:}" verify --common "$C" "$f"
        v=$(sed -n "s|^$f: FAILED: ||p" "$W/out")
        run 1 "${c#*:}" hash "$C" "$f"
        h=$(sed -n "s|^wexil: $f: ||p" "$W/err")
        [ -n "$v" ] && [ "$v" = "$h" ] || fail "verify and hash differ on $f: '$v' / '$h'"
    done
else
    fail "python3 is needed to rewrite container bodies"
fi

if [ "$fails" -ne 0 ]; then
    echo "$fails checks failed"
    exit 1
fi
echo "wexil tool: all checks passed"
