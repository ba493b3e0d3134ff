// Rules that every stage follows: how long an attempt runs before it pauses
// for the signal handlers, and when a transfer of 0 bytes is the end.

#include "file_copy_state.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Reads and writes of regular files are never cut short by a caught signal,
// nor is a walk over many small extents, and a pseudo-file may never end:
// after running this long a stage pauses so that the handlers can run.
// Taking the lock back from a busy Python thread can wait out its switch
// interval (5 ms), so runs are not shorter.
constexpr int64_t attempt_run_us = 20000;

// gettimeofday comes from the vDSO (no system call) at an old symbol version.
int64_t now_us() {
    timeval now;
    gettimeofday(&now, nullptr);
    return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

}  // namespace

// By number: glibc 2.33 gave fstat a new symbol version, and the kernel's
// x86-64 struct stat is the C library's.
static_assert(sizeof(struct stat) == 144, "x86-64 kernel struct stat");

int stat_fd(int fd, struct stat &st) {
    return static_cast<int>(syscall(SYS_fstat, fd, &st));
}

void start_attempt(file_copy_state &state) {
    state.attempt_started_us = now_us();
}

// A clock set back ends the run too, so that no pause is put off.
bool run_is_over(const file_copy_state &state) {
    const int64_t elapsed = now_us() - state.attempt_started_us;
    return elapsed >= attempt_run_us || elapsed < 0;
}

// The in-kernel copy and sendfile read a FUSE file through the page cache,
// up to the size it reports, which a file served with direct_io need not
// know: their 0 ends the copy only where read() finds nothing either.
// Otherwise the rest goes by read and write, which write at the
// destination's file position.
stage_outcome end_unless_readable(int src_fd, int dst_fd,
                                  file_copy_state &state) {
    unsigned char probe;
    const ssize_t got = pread(src_fd, &probe, 1, state.offset);
    if (got < 0) {
        return failed(errno);
    }
    if (got == 0) {
        return finished();
    }
    if (lseek(dst_fd, state.offset, SEEK_SET) < 0) {
        return failed(errno);
    }
    return hand_over(state, STAGE_READ_WRITE);
}
