// The string object: construction, change and reading of wexil_string records,
// with the length parity checked by every reader.
#include "text/string.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/common.hpp"
#include "mem/alloc.hpp"
#include "mem/finalizer.hpp"

// The host reads records directly: pin the layout the public header states.
static_assert(sizeof(wexil_string) == 16, "wexil_string is 16 bytes");
static_assert(alignof(wexil_string) == 8, "wexil_string is 8-aligned");
static_assert(offsetof(wexil_string, hdr) == 0, "header word first");
static_assert(offsetof(wexil_string, emb) == 8, "inline content at offset 8");
// p overlays the first 8 bytes of the inline content, so a record uses one or the other: MUTABLE
// strings keep their bytes behind p, the others in place from offset 8 on.
static_assert(offsetof(wexil_string, p) == 8, "heap pointer at offset 8");
static_assert(sizeof(((wexil_string *)nullptr)->hdr) == 8, "header word is 64 bits");
static_assert(WEXIL_STRING_LEN_MASK == (uint64_t{1} << WEXIL_STRING_LEN_BITS) - 1, "len is 56 bits");

namespace {

// Heap buffers of mutable strings are sized exactly, in the heap's 8-byte
// classes (heap_alloc_bytes), but never 0 bytes: a zero-size realloc would
// free the buffer and look like a failure.
inline size_t heap_size(size_t len, unsigned flags) {
    size_t n = len + string_crc_size(flags);
    return n ? n : 1;
}

// Compares addresses as integers, because ordering pointers into different objects is not defined
// by the language. The range is half open: with buf at 1000 and n 8, address 1007 is inside and
// 1008 is not.
inline bool points_into(const void *src, const char *buf, size_t n) {
    auto s = reinterpret_cast<uintptr_t>(src);
    auto b = reinterpret_cast<uintptr_t>(buf);
    return buf && s >= b && s < b + n;
}

// The CRC sits directly behind the content in little-endian order, so the block must have room for
// it and the header must already be set for string_content to find the bytes.
inline void store_crc_of_content(wexil_string *s, size_t len) {
    char *c = string_content(s);
    store_le32(c + len, crc32c(0, c, len));
}

// Checks shared by wexil_string_init and wexil_string_init_crc.
bool init_flags_ok(const void *src, size_t len, unsigned flags) {
    if (flags & ~STRING_VALID_FLAGS) return false;
    if (flags & WEXIL_STRING_COMPRESS) return false;
    bool mut = flags & WEXIL_STRING_MUTABLE, fixed = flags & WEXIL_STRING_MUTABLE_FIXED;
    if (mut && fixed) return false;
    if (len > WEXIL_STRING_MAX_LEN) return false;
    // Only the two writable kinds may start without a source; set_string then fills them with
    // zeros.
    if (!mut && !fixed && !src) return false;
    return true;
}

// STATIC marks the record as the caller's, so wexil_string_free never releases it. A string that
// is not MUTABLE has its content written into the caller's storage from offset 8, which must have
// room for len bytes and any CRC. The MUTABLE buffer is allocated before the header is written,
// and p has to be set by then because set_string copies through it.
int init_common(wexil_string *s, const void *src, size_t len, unsigned flags, bool given_crc, uint32_t crc) {
    if (!init_flags_ok(src, len, flags)) return WEXIL_EINVAL;
    flags |= WEXIL_STRING_STATIC;
    if (flags & WEXIL_STRING_MUTABLE) {
        char *buf = static_cast<char *>(heap_alloc_bytes(heap_size(len, flags)));
        if (!buf) return WEXIL_ENOMEM;
        s->p = buf;
    }
    if (given_crc)
        set_string_crc(s, src, len, crc, flags);
    else
        set_string(s, src, len, flags);
    return 0;
}

wexil_string *create_common(const void *src, size_t len, unsigned flags, bool given_crc, uint32_t crc) {
    if (flags & ~STRING_VALID_FLAGS) return nullptr;
    // STATIC would make wexil_string_free skip the record, which is allocated here and has no
    // other owner. Unlike init, a NULL src is accepted for every kind and gives zero-filled
    // content.
    if (flags & WEXIL_STRING_STATIC) return nullptr;
    if ((flags & WEXIL_STRING_FREEZE) && (flags & WEXIL_STRING_MUTABLE)) return nullptr;
    // A string with both would be replaced as fixed while its content is on
    // the heap: refused as wexil_string_init refuses it.
    if ((flags & WEXIL_STRING_MUTABLE) && (flags & WEXIL_STRING_MUTABLE_FIXED)) return nullptr;
    if (len > WEXIL_STRING_MAX_LEN) return nullptr;

    wexil_string *s;
    if (flags & WEXIL_STRING_MUTABLE) {
        // A mutable string takes two allocations, so its buffer can move while the record's
        // address stays the same for its holders.
        s = static_cast<wexil_string *>(wexil_calloc(1, sizeof(wexil_string)));
        if (!s) return nullptr;
        s->p = static_cast<char *>(heap_alloc_bytes(heap_size(len, flags)));
        if (!s->p) {
            wexil_free(s);
            return nullptr;
        }
    } else {
        // Record and content share one block, which a single free releases. Only the record is
        // cleared, since set_string writes the content.
        s = static_cast<wexil_string *>(heap_alloc_bytes(string_inline_alloc_size(len, flags)));
        if (!s) return nullptr;
        memset(s, 0, sizeof(*s));
    }
    if (given_crc)
        set_string_crc(s, src, len, crc, flags);
    else
        set_string(s, src, len, flags);
    return s;
}

// Copies the content up to its first NUL into a terminated buffer, so that
// the standard conversions never read past the content (the CRC bytes, or
// whatever lies behind an unterminated string, are not part of the number).
template <typename T, typename Conv>
int convert(const wexil_string *s, T *out, Conv conv) {
    size_t len = string_checked_len(s);
    const char *c = string_content(s);
    // The number ends at the first NUL even when the length goes further, as with strings from
    // wexil_string_createf, whose length counts the terminator.
    size_t n = strnlen(c, len);

    char small[128];
    char *tmp = small;
    // Up to 127 bytes fit the stack buffer with their terminator; 128 bytes need a heap copy of
    // 129.
    if (n >= sizeof(small)) {
        tmp = static_cast<char *>(wexil_malloc(n + 1));
        if (!tmp) {
            *out = T{};
            return WEXIL_ENOMEM;
        }
    }
    memcpy(tmp, c, n);
    tmp[n] = '\0';

    char *end = nullptr;
    // The strto functions set errno on failure but do not clear it on success, so an old value
    // would look like an error.
    errno = 0;
    *out = conv(tmp, &end);
    // Both results are taken before the buffer is released: the free may change errno, and end
    // points into tmp.
    int err = errno;
    bool none = end == tmp;
    if (tmp != small) wexil_free(tmp);

    // Only a text with no number at its start is refused; trailing characters are ignored, so
    // "12abc" gives 12 and returns 0. On WEXIL_ERANGE *out already holds what the conversion
    // returned, such as LLONG_MAX for a too large long long.
    if (err == EINVAL || none) return WEXIL_EINVAL;
    if (err == ERANGE) return WEXIL_ERANGE;
    return 0;
}

void free_string_thunk(void *p) { wexil_string_free(static_cast<wexil_string *>(p)); }

} // namespace

void string_parity_panic(const wexil_string *s) noexcept {
    // The header is printed raw, because after a parity mismatch the length decoded from it may be
    // wrong.
    DB_PANIC("wexil_string %p: length parity mismatch in header 0x%016llx", static_cast<const void *>(s),
             static_cast<unsigned long long>(s->hdr));
}

void set_string(wexil_string *s, const void *src, size_t len, unsigned flags) noexcept {
    wexil_assert(len <= WEXIL_STRING_MAX_LEN);
    // The header goes first, since string_content has only the record to tell inline content from
    // a heap buffer. Room for len bytes and the CRC must already exist, and p must be set for a
    // MUTABLE string.
    s->hdr = string_make_hdr(len, flags);
    char *c = string_content(s);
    if (src && len > 0)
        memcpy(c, src, len);
    else if (len > 0)
        memset(c, 0, len);
    // Comes last because it covers the bytes just written, including the zeros that stand in for a
    // NULL source.
    if (flags & WEXIL_STRING_CRC) store_crc_of_content(s, len);
}

void set_string_crc(wexil_string *s, const void *src, size_t len, uint32_t crc, unsigned flags) noexcept {
    wexil_assert(len <= WEXIL_STRING_MAX_LEN);
    s->hdr = string_make_hdr(len, flags);
    char *c = string_content(s);
    if (src && len > 0)
        memcpy(c, src, len);
    else if (len > 0)
        memset(c, 0, len);
    // Stored without being compared to the content and without looking at flags, so flags must
    // include WEXIL_STRING_CRC; otherwise these bytes land beyond the space sized for the string.
    store_le32(c + len, crc);
}

// Replaces content by kind: a fixed string is overwritten in place, a mutable one gets a resized
// buffer, and others return WEXIL_ENOTSUP. The CRC is left stale in both cases that succeed, so
// the caller has to store a new one.
int replace_str(wexil_string *s, const void *src, size_t len) noexcept {
    unsigned flags = string_flags(s);
    if (flags & WEXIL_STRING_MUTABLE_FIXED) {
        // The length of a fixed string is its capacity and does not change here. Putting 3 bytes
        // into one of length 8 leaves those 3, then 5 zeros, and a length of 8.
        size_t cap = string_checked_len(s);
        if (len > cap) return WEXIL_EINVAL;
        char *c = string_content(s);
        if (src && len > 0)
            memmove(c, src, len);
        else if (len > 0)
            memset(c, 0, len);
        // The tail is cleared after the move, because src may point into this same content and
        // clearing first could wipe bytes still to be copied.
        memset(c + len, 0, cap - len);
        return 0;
    }
    if (flags & WEXIL_STRING_MUTABLE) {
        size_t old_len = string_checked_len(s);
        if (len > WEXIL_STRING_MAX_LEN) return WEXIL_EINVAL;
        size_t crc = string_crc_size(flags);
        char *buf;
        if (src && points_into(src, s->p, old_len + crc)) {
            // The source is our own content: a reallocation could move it away.
            buf = static_cast<char *>(heap_alloc_bytes(heap_size(len, flags)));
            if (!buf) return WEXIL_ENOMEM;
            memcpy(buf, src, len);
            // The old buffer is released only after the copy, since src lies inside it.
            wexil_free(s->p);
        } else {
            buf = static_cast<char *>(heap_realloc_bytes(s->p, heap_size(len, flags)));
            if (!buf) return WEXIL_ENOMEM;
            if (src && len > 0)
                memcpy(buf, src, len);
            else if (len > 0)
                memset(buf, 0, len);
        }
        // The record changes only once an allocation has succeeded, so the WEXIL_ENOMEM returns
        // above leave its pointer and header as they were.
        s->p = buf;
        s->hdr = string_make_hdr(len, flags);
        return 0;
    }
    return WEXIL_ENOTSUP;
}

// Compares up to the first NUL or the length, so "abc" stored with its terminator (length 4)
// equals "abc" of length 3. When one is a prefix of the other, the shorter sorts first.
int string_cmp_plain(const wexil_string *a, const wexil_string *b) noexcept {
    size_t la = strnlen(string_content(a), string_checked_len(a));
    size_t lb = strnlen(string_content(b), string_checked_len(b));
    int r = memcmp(string_content(a), string_content(b), wexil_min(la, lb));
    if (r) return r;
    // Comparing instead of subtracting keeps the sign right for size_t lengths whose difference
    // would not fit an int.
    return (la > lb) - (la < lb);
}

// Weak, so a strong definition linked into the program takes its place. This one orders the stored
// bytes over their full length, because a zero byte does not end compressed data.
__attribute__((weak, noinline)) int stringz_cmp(const wexil_string *a, const wexil_string *b) noexcept {
    size_t la = string_checked_len(a), lb = string_checked_len(b);
    int r = memcmp(string_content(a), string_content(b), wexil_min(la, lb));
    if (r) return r;
    return (la > lb) - (la < lb);
}

__attribute__((weak, noinline)) int stringz_endswith(const wexil_string *, const char *, size_t) noexcept {
    return 0;
}

// ---- Construction -----------------------------------------------------------

extern "C" WEXIL_EXPORT int wexil_string_init(wexil_string *s, const void *src, size_t len,
                                              unsigned flags) noexcept {
    return init_common(s, src, len, flags, false, 0);
}

extern "C" WEXIL_EXPORT int wexil_string_init_crc(wexil_string *s, const void *src, size_t len, uint32_t crc,
                                                  unsigned flags) noexcept {
    // The flag is forced on so that the space for the given CRC is counted when the buffer is
    // sized.
    return init_common(s, src, len, flags | WEXIL_STRING_CRC, true, crc);
}

extern "C" WEXIL_EXPORT wexil_string *wexil_string_create(const void *src, size_t len, unsigned flags) noexcept {
    return create_common(src, len, flags, false, 0);
}

// Here flags comes before crc, while wexil_string_init_crc takes crc first. Both are unsigned
// integers, so swapped arguments compile without an error.
extern "C" WEXIL_EXPORT wexil_string *wexil_string_create_crc(const void *src, size_t len, unsigned flags,
                                                              uint32_t crc) noexcept {
    return create_common(src, len, flags | WEXIL_STRING_CRC, true, crc);
}

extern "C" WEXIL_EXPORT wexil_string *wexil_string_createf(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures. It uses up ap, which is why the list is started again for the
    // pass that writes.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;

    // The terminator counts as content: formatting 42 with "%d" gives n = 2 and a string of length
    // 3.
    size_t len = static_cast<size_t>(n) + 1;
    auto *s = static_cast<wexil_string *>(heap_alloc_bytes(string_inline_alloc_size(len, 0)));
    if (!s) return nullptr;
    memset(s, 0, sizeof(*s));
    set_string(s, nullptr, len, 0);
    va_start(ap, fmt);
    vsnprintf(string_content(s), len, fmt, ap);
    va_end(ap);
    return s;
}

extern "C" WEXIL_EXPORT wexil_string *wexil_string_fread(FILE *stream, size_t size, unsigned flags) noexcept {
    // Grown as bytes arrive, up to size: a length field from a damaged file
    // can ask for far more than the file holds.
    constexpr size_t kChunk = size_t{1} << 20;
    // Other flags are dropped, so the result is a plain inline string that wexil_string_free can
    // release.
    flags &= WEXIL_STRING_CRC | WEXIL_STRING_COMPRESS;
    if (size > WEXIL_STRING_MAX_LEN) return nullptr;

    size_t cap = wexil_min(size, kChunk);
    auto *s = static_cast<wexil_string *>(heap_alloc_bytes(string_inline_alloc_size(cap, flags)));
    if (!s) return nullptr;
    // The zero header makes string_content give the inline position while the final length is
    // still unknown.
    memset(s, 0, sizeof(*s));

    size_t got = 0;
    for (;;) {
        got += fread(string_content(s) + got, 1, cap - got, stream);
        // A short count means end of file or a read error, and cap == size means everything asked
        // for has arrived. For a size of 3 MiB, cap goes 1, 2, 3 MiB. Neither kind of short read
        // is reported: the caller has to compare the string's length with size.
        if (got < cap || cap == size) break;
        size_t ncap = wexil_min(size, cap * 2);
        // Record and content are one block, so growing may move both, and s must be replaced
        // before it is used again.
        auto *ns = static_cast<wexil_string *>(heap_realloc_bytes(s, string_inline_alloc_size(ncap, flags)));
        if (!ns) {
            wexil_free(s);
            return nullptr;
        }
        s = ns;
        cap = ncap;
    }
    if (got < cap) {
        // A short read leaves slack; a failed shrink keeps the larger block.
        auto *ns = static_cast<wexil_string *>(heap_realloc_bytes(s, string_inline_alloc_size(got, flags)));
        if (ns) s = ns;
    }
    s->hdr = string_make_hdr(got, flags);
    if (flags & WEXIL_STRING_CRC) store_crc_of_content(s, got);
    return s;
}

// The copy takes its flags from the argument and none from s. A compressed string is copied in its
// stored form, so the caller has to pass WEXIL_STRING_COMPRESS again for the copy to be read as
// compressed.
extern "C" WEXIL_EXPORT wexil_string *wexil_string_dup(const wexil_string *s, unsigned flags) noexcept {
    size_t len = string_checked_len(s);
    return wexil_string_create(string_content(s), len, flags);
}

// ---- Change -----------------------------------------------------------------

extern "C" WEXIL_EXPORT int wexil_string_truncate(wexil_string *s, size_t new_len) noexcept {
    unsigned flags = string_flags(s);
    if (!(flags & WEXIL_STRING_MUTABLE)) return WEXIL_ENOTSUP;
    size_t len = string_checked_len(s);
    // The length must really shrink: a string of length 5 accepts 0 to 4 and refuses 5.
    if (new_len >= len) return WEXIL_EINVAL;
    // Shrinking in place cannot lose data; if the allocator cannot hand back
    // a smaller block the larger one stays.
    if (char *buf = static_cast<char *>(heap_realloc_bytes(s->p, heap_size(new_len, flags)))) s->p = buf;
    s->hdr = string_make_hdr(new_len, flags);
    // The CRC moves to the new end, over bytes that were content before.
    if (flags & WEXIL_STRING_CRC) store_crc_of_content(s, new_len);
    return 0;
}

extern "C" WEXIL_EXPORT int wexil_string_append(wexil_string *s, const void *src, size_t n) noexcept {
    unsigned flags = string_flags(s);
    if (!(flags & WEXIL_STRING_MUTABLE)) return WEXIL_ENOTSUP;
    if (n == 0) return 0;
    size_t len = string_checked_len(s);
    // Written as a subtraction so that a huge n cannot wrap the sum; len never exceeds the
    // maximum.
    if (n > WEXIL_STRING_MAX_LEN - len) return WEXIL_EINVAL;
    size_t new_len = len + n;

    // Appending a piece of the string to itself is common; keep the source
    // valid across the reallocation by its offset.
    size_t crc = string_crc_size(flags);
    bool self = src && points_into(src, s->p, len + crc);
    // With content "abcdef", src at its third byte and n = 3, off is 2; after the reallocation
    // "cde" is copied from there to position 6, giving "abcdefcde".
    size_t off = self ? static_cast<size_t>(static_cast<const char *>(src) - s->p) : 0;
    char *buf = static_cast<char *>(heap_realloc_bytes(s->p, heap_size(new_len, flags)));
    if (!buf) return WEXIL_ENOMEM;
    // Stored at once, as the old buffer may already be gone.
    s->p = buf;
    if (self)
        memmove(buf + len, buf + off, n);
    else if (src)
        memcpy(buf + len, src, n);
    else
        memset(buf + len, 0, n);
    s->hdr = string_make_hdr(new_len, flags);
    // The appended bytes overwrote the old CRC, so a new one is computed over the whole content
    // and stored behind it.
    if (flags & WEXIL_STRING_CRC) store_crc_of_content(s, new_len);
    return 0;
}

extern "C" WEXIL_EXPORT int wexil_string_replace(wexil_string *s, const void *src, size_t len) noexcept {
    int r = replace_str(s, src, len);
    // The length is read again because it depends on the kind: the new len for a mutable string,
    // the unchanged capacity for a fixed one, where the CRC covers the zero padding too.
    if (r == 0 && string_has(s, WEXIL_STRING_CRC)) store_crc_of_content(s, string_checked_len(s));
    return r;
}

extern "C" WEXIL_EXPORT int wexil_string_replace_crc(wexil_string *s, const void *src, size_t len,
                                                     uint32_t crc) noexcept {
    // Checked before anything changes, so a string without room for a CRC keeps its content.
    if (!string_has(s, WEXIL_STRING_CRC)) return WEXIL_ENOTSUP;
    int r = replace_str(s, src, len);
    // For a fixed string the given crc must cover the full capacity: after 3 bytes replace a
    // content of 8, wexil_string_verify_crc computes it over all 8.
    if (r == 0) store_le32(string_content(s) + string_checked_len(s), crc);
    return r;
}

extern "C" WEXIL_EXPORT void wexil_string_freeze(wexil_string *s) noexcept {
    // From here on wexil_string_free returns at once for this string, releasing neither record nor
    // buffer.
    s->hdr |= uint64_t{WEXIL_STRING_FREEZE} << WEXIL_STRING_FLAGS_SHIFT;
}

extern "C" WEXIL_EXPORT void wexil_string_set_compress(wexil_string *s) noexcept {
    // Marks the content without converting it, so it must already be in compressed form.
    // Comparison and suffix tests then go to the stringz functions, and wexil_string_verify_crc
    // accepts a stored CRC without computing it.
    s->hdr |= uint64_t{WEXIL_STRING_COMPRESS} << WEXIL_STRING_FLAGS_SHIFT;
}

extern "C" WEXIL_EXPORT void wexil_string_set_crc(wexil_string *s, uint32_t crc) noexcept {
    size_t len = string_checked_len(s);
    // Without the flag no space is reserved behind the content, so the call does nothing.
    if (string_has(s, WEXIL_STRING_CRC)) store_le32(string_content(s) + len, crc);
}

extern "C" WEXIL_EXPORT void wexil_string_free(wexil_string *s) noexcept {
    if (!s) return;
    unsigned flags = string_flags(s);
    // Tested before the other flags, so a frozen string keeps its buffer as well as its record.
    if (flags & WEXIL_STRING_FREEZE) return;
    if (flags & WEXIL_STRING_MUTABLE) wexil_free(s->p);
    if (flags & WEXIL_STRING_STATIC) {
        // The record belongs to its owner, who clears or rebuilds it; the
        // header keeps WEXIL_STRING_STATIC so that a second free stays a
        // no-op instead of releasing the owner's storage, and the buffer
        // pointer is cleared so it cannot be freed twice.
        if (flags & WEXIL_STRING_MUTABLE) s->p = nullptr;
        return;
    }
    wexil_free(s);
}

// Hands the release of s to fin, so s must not also be freed by hand.
extern "C" WEXIL_EXPORT void wexil_string_auto_finalize(struct finalizer *fin, wexil_string *s) noexcept {
    finalizer_add(fin, s, free_string_thunk);
}

// ---- Reading ----------------------------------------------------------------

extern "C" WEXIL_EXPORT unsigned wexil_string_get_flags(const wexil_string *s) noexcept {
    return static_cast<unsigned>(s->hdr >> WEXIL_STRING_FLAGS_SHIFT) & 0xFFu;
}

extern "C" WEXIL_EXPORT size_t wexil_string_get_len(const wexil_string *s) noexcept {
    return string_checked_len(s);
}

extern "C" WEXIL_EXPORT const char *wexil_string_to_buf(const wexil_string *s, size_t *len_out) noexcept {
    size_t len = string_checked_len(s);
    // Counts the CRC along with the content, so both can be written out as one run: 5 bytes with a
    // CRC report 9 here and 5 from wexil_string_to_str.
    if (len_out) *len_out = len + string_crc_size(string_flags(s));
    return string_content(s);
}

extern "C" WEXIL_EXPORT const char *wexil_string_to_str(const wexil_string *s, size_t *len_out) noexcept {
    wexil_assert(len_out);
    *len_out = string_checked_len(s);
    // No terminator is promised behind the content, so callers must go by *len_out.
    return string_content(s);
}

extern "C" WEXIL_EXPORT char *wexil_string_to_mstr(wexil_string *s, size_t *len_out) noexcept {
    if (s) {
        size_t len = string_checked_len(s);
        // Writing through the returned pointer does not update a stored CRC; the caller has to set
        // it afterwards.
        if (string_has(s, WEXIL_STRING_MUTABLE | WEXIL_STRING_MUTABLE_FIXED)) {
            if (len_out) *len_out = len;
            return string_content(s);
        }
    }
    if (len_out) *len_out = 0;
    return nullptr;
}

extern "C" WEXIL_EXPORT int wexil_string_to_ll(const wexil_string *s, long long *out) noexcept {
    // Base 10 is fixed, so "0x10" stops at the x and gives 0 without an error.
    return convert(s, out, [](const char *p, char **e) { return strtoll(p, e, 10); });
}

extern "C" WEXIL_EXPORT int wexil_string_to_ull(const wexil_string *s, unsigned long long *out) noexcept {
    // strtoull accepts a minus sign and negates in the unsigned type, so "-1" gives ULLONG_MAX and
    // returns 0.
    return convert(s, out, [](const char *p, char **e) { return strtoull(p, e, 10); });
}

extern "C" WEXIL_EXPORT int wexil_string_to_float(const wexil_string *s, float *out) noexcept {
    // The decimal point follows the current locale, as it does for the double and long double
    // readers below.
    return convert(s, out, [](const char *p, char **e) { return strtof(p, e); });
}

extern "C" WEXIL_EXPORT int wexil_string_to_double(const wexil_string *s, double *out) noexcept {
    return convert(s, out, [](const char *p, char **e) { return strtod(p, e); });
}

extern "C" WEXIL_EXPORT int wexil_string_to_ldouble(const wexil_string *s, long double *out) noexcept {
    return convert(s, out, [](const char *p, char **e) { return strtold(p, e); });
}

extern "C" WEXIL_EXPORT uint32_t wexil_string_get_crc(const wexil_string *s) noexcept {
    size_t len = string_checked_len(s);
    // A result of 0 is ambiguous, since it can also be a stored CRC of 0.
    if (!string_has(s, WEXIL_STRING_CRC)) return 0;
    return load_le32(string_content(s) + len);
}

extern "C" WEXIL_EXPORT int wexil_string_verify_crc(const wexil_string *s) noexcept {
    size_t len = string_checked_len(s);
    unsigned flags = string_flags(s);
    // A string without a CRC gives 0, the same as a mismatch.
    if (!(flags & WEXIL_STRING_CRC)) return 0;
    // The CRC of a compressed string covers its stored form, which the
    // caller may have supplied; it is taken on trust.
    if (flags & WEXIL_STRING_COMPRESS) return 1;
    const char *c = string_content(s);
    return crc32c(0, c, len) == load_le32(c + len) ? 1 : 0;
}

extern "C" WEXIL_EXPORT int wexil_string_cmp(const wexil_string *a, const wexil_string *b) noexcept {
    string_checked_len(a);
    string_checked_len(b);
    // One compressed side is enough to leave the plain comparison, which would stop at a zero byte
    // inside the compressed data.
    if (string_has(a, WEXIL_STRING_COMPRESS) || string_has(b, WEXIL_STRING_COMPRESS)) return stringz_cmp(a, b);
    return string_cmp_plain(a, b);
}

extern "C" WEXIL_EXPORT int wexil_string_endswith(const wexil_string *s, const char *suffix) noexcept {
    size_t len = string_checked_len(s);
    size_t n = strlen(suffix);
    if (string_has(s, WEXIL_STRING_COMPRESS)) return stringz_endswith(s, suffix, n);
    // Must come before the subtraction below, which would wrap for a suffix longer than the
    // content. An empty suffix matches every uncompressed string.
    if (n > len) return 0;
    return memcmp(string_content(s) + len - n, suffix, n) == 0 ? 1 : 0;
}
