"""Python's ctypes as the host: the interpreter has long started when it opens
libwexil, so this is a late load. Builds a small database, saves it, loads it
into a fresh one and compares the range hashes.

ctypes_host.py LIBRARY DIR
"""

import ctypes
import os
import struct
import sys

lib_path, work = sys.argv[1], sys.argv[2]
lib = ctypes.CDLL(lib_path)


class Hash128(ctypes.Structure):
    _fields_ = [("low", ctypes.c_uint64), ("high", ctypes.c_uint64)]


P = ctypes.c_void_p
for name, res, args in [
    ("wexil_db_create", P, []),
    ("wexil_db_destroy", None, [P]),
    ("wexil_db_create_type", ctypes.c_int, [P, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_size_t]),
    ("wexil_get_type_by_index", P, [P, ctypes.c_uint16]),
    ("wexil_upsert_node", P, [P, ctypes.c_uint32]),
    ("wexil_get_fs_by_te_field", P, [P, ctypes.c_uint8]),
    ("wexil_fields_set", ctypes.c_int, [P, P, P, ctypes.c_char_p, ctypes.c_size_t]),
    ("crc32c", ctypes.c_uint32, [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]),
    ("wexil_dump_save_common", ctypes.c_int, [P, ctypes.c_char_p]),
    ("wexil_dump_save_range", ctypes.c_int,
     [P, P, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(Hash128)]),
    ("wexil_dump_load_common", ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    ("wexil_dump_load_range", ctypes.c_int, [P, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    ("wexil_node_hash_range", Hash128, [P, P, ctypes.c_uint32, ctypes.c_uint32]),
    ("wexil_node_count", ctypes.c_size_t, [P]),
    ("wexil_version_number", ctypes.c_int, []),
    ("wexil_strerror", ctypes.c_char_p, [ctypes.c_int]),
]:
    f = getattr(lib, name)
    f.restype, f.argtypes = res, args


def check(what, err):
    if err:
        sys.exit("%s: %s" % (what, lib.wexil_strerror(err).decode()))


TYPE, NODES = 3, 500
# 64 ids per block; fields: a string, a text.
schema = bytes([64, 0, 0, 0, 2, 0, 2, 0, 3])
db = lib.wexil_db_create()
check("create_type", lib.wexil_db_create_type(db, TYPE, schema, len(schema)))
te = lib.wexil_get_type_by_index(db, TYPE)
for i in range(1, NODES + 1):
    node = lib.wexil_upsert_node(te, i)
    for field, lang, text in ((0, 0, "person %d" % i), (1, 1, "text %d" % i)):
        body = bytes([lang, 0]) + text.encode()
        value = body + struct.pack("<I", lib.crc32c(0, body, len(body)))
        check("set", lib.wexil_fields_set(db, node, lib.wexil_get_fs_by_te_field(te, field), value, len(value)))

common = os.path.join(work, "ctypes.common.wdb").encode()
ranges = []
saved = []
for first in range(1, NODES + 1, 64):
    path = os.path.join(work, "ctypes.%d.wdb" % first).encode()
    h = Hash128()
    check("save_range", lib.wexil_dump_save_range(db, te, path, first, first + 63, ctypes.byref(h)))
    ranges.append((path, first))
    saved.append((h.low, h.high))
check("save_common", lib.wexil_dump_save_common(db, common))

db2 = lib.wexil_db_create()
log = ctypes.create_string_buffer(4096)
check("load_common", lib.wexil_dump_load_common(db2, common, log, len(log) - 1))
for path, _ in ranges:
    check("load_range " + log.value.decode(), lib.wexil_dump_load_range(db2, path, log, len(log) - 1))
te2 = lib.wexil_get_type_by_index(db2, TYPE)
for (path, first), want in zip(ranges, saved):
    got = lib.wexil_node_hash_range(db2, te2, first, first + 63)
    if (got.low, got.high) != want:
        sys.exit("range %d: hash after load differs" % first)
    os.remove(path)
os.remove(common)
if lib.wexil_node_count(te2) != NODES:
    sys.exit("node count after load: %d" % lib.wexil_node_count(te2))
lib.wexil_db_destroy(db2)
lib.wexil_db_destroy(db)
print("ctypes_host: ok (library %d)" % lib.wexil_version_number())
