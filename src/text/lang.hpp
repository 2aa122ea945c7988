// The process-wide language table: ids and two-letter codes mapped to lazily
// loaded UTF-8 locales and their transform descriptors, with English as the
// fallback for every lookup that finds no usable language.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_lang.h"

inline constexpr size_t WEXIL_LANGS_SLOTS = 133;
inline constexpr size_t WEXIL_LANGS_COUNT = 36;
inline constexpr size_t WEXIL_LANGS_TRANS_COUNT = 5;

struct wexil_lang {
    uint8_t id;          // equals the index of its slot
    char code[4];        // two lowercase letters and two zero bytes
    char loc_name[11];   // platform locale name without encoding, zero padded
    locale_t locale;     // NULL until loaded
    wctrans_t trans[WEXIL_LANGS_TRANS_COUNT]; // by enum wexil_langs_trans; valid once locale is set
};

using wexil_lang_err_cb = void (*)(const struct wexil_lang *lang, int err);

struct wexil_lang_registry {
    size_t len;               // languages in the table
    locale_t fallback;        // English, set by load_langs
    wexil_lang_err_cb err_cb; // told about every failed locale load
    struct wexil_lang langs[WEXIL_LANGS_SLOTS]; // by id; a slot without a language is all zero
};

extern struct wexil_lang_registry wexil_langs;

// Library-load step (after the version block): loads English and makes it the
// fallback, then loads every other language of the table, reporting the ones
// that fail through err_cb. Reports nothing when English fails. Calling it
// again does nothing once the fallback is set.
void load_langs() noexcept;

// Loads the locale of one language; lang->locale must be NULL.
int load_lang(struct wexil_lang *lang) noexcept;

// The default err_cb: one line on stderr, without a trailing newline.
void langs_log(const struct wexil_lang *lang, int err) noexcept;

// Order of two entries by their 4 code bytes read as a big-endian number.
int wrap_lang_compare(const struct wexil_lang *a, const struct wexil_lang *b) noexcept;

// Entry of a code (first min(len, 4) bytes), or NULL.
struct wexil_lang *lang_find_by_code(const char *code, size_t len) noexcept;
