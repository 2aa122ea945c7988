/* Export and linkage macros shared by every public header of libwexil. */
#ifndef WEXIL_EXPORT_H
#define WEXIL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define WEXIL_EXPORT __attribute__((visibility("default")))
#define WEXIL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define WEXIL_NORETURN __attribute__((noreturn))
#else
#define WEXIL_EXPORT
#define WEXIL_PRINTF(fmt, args)
#define WEXIL_NORETURN
#endif

#ifdef __cplusplus
#define WEXIL_BEGIN_DECLS extern "C" {
#define WEXIL_END_DECLS }
#define WEXIL_NOEXCEPT noexcept
#else
#define WEXIL_BEGIN_DECLS
#define WEXIL_END_DECLS
#define WEXIL_NOEXCEPT
#endif

#endif /* WEXIL_EXPORT_H */
