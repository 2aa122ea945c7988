// Test hooks for the calls a dump save makes through the stream layer
// (io/io.hpp: wexil_io_sys): they count every call, and make the n-th call of
// one kind fail (once or from then on) or kill the process at the n-th call
// of any kind.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "io/io.hpp"

namespace seam {

enum Call { WRITE, FLUSH, SYNC, CLOSE, RENAME, NR_CALLS };
inline const char *call_name(int c) {
    static const char *names[] = {"fwrite", "fflush", "fsync", "fclose", "rename"};
    return names[c];
}

struct State {
    unsigned counts[NR_CALLS] = {};
    std::vector<Call> order;  // every call, in the order made
    int fail_kind = -1;       // the kind of call to fail, or -1
    unsigned fail_at = 0;     // its n-th call (1-based)
    bool persistent = false;  // and every later one of that kind
    unsigned kill_at = 0;     // SIGKILL at the n-th call of any kind (0: never)
};
inline State state;

inline bool hit(Call c) {
    unsigned n = ++state.counts[c];
    state.order.push_back(c);
    if (state.kill_at && state.order.size() == state.kill_at) raise(SIGKILL);
    if (int(c) != state.fail_kind) return false;
    bool fail = n == state.fail_at || (state.persistent && n > state.fail_at);
    if (fail) errno = EIO;
    return fail;
}

// A failing write takes the first half of what it was given, as a write
// interrupted by a full disk would.
inline size_t hook_fwrite(const void *buf, size_t size, size_t count, FILE *f) {
    if (hit(WRITE)) return wexil_io_sys_default.fwrite(buf, size, count / 2, f) > 0 ? count / 2 : 0;
    return wexil_io_sys_default.fwrite(buf, size, count, f);
}
inline int hook_fflush(FILE *f) { return hit(FLUSH) ? EOF : wexil_io_sys_default.fflush(f); }
inline int hook_fsync(int fd) { return hit(SYNC) ? -1 : wexil_io_sys_default.fsync(fd); }
inline int hook_fclose(FILE *f) {
    int rc = wexil_io_sys_default.fclose(f);
    return hit(CLOSE) ? EOF : rc;
}
inline int hook_rename(const char *from, const char *to) {
    return hit(RENAME) ? -1 : wexil_io_sys_default.rename(from, to);
}

// Installs the hooks with a fresh state for as long as it lives.
struct Hooks {
    explicit Hooks(State s = {}) {
        state = std::move(s);
        wexil_io_sys = {hook_fwrite, hook_fflush, hook_fsync, hook_fclose, hook_rename};
    }
    ~Hooks() { wexil_io_sys = wexil_io_sys_default; }
    Hooks(const Hooks &) = delete;
    Hooks &operator=(const Hooks &) = delete;
};

} // namespace seam
