// Rules that every stage follows: how long an attempt runs before it pauses
// for the signal handlers, how much one in-kernel request asks for, and when
// a transfer of 0 bytes is the end.

#include "file_copy_state.h"

#include <errno.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

// Reads and writes of regular files are never cut short by a caught signal,
// nor is a walk over many small extents, and a pseudo-file may never end:
// after running this long a stage pauses so that the handlers can run.
// Taking the lock back from a busy Python thread can wait out its switch
// interval (5 ms), so runs are not shorter.
constexpr int64_t attempt_run_us = 20000;

// gettimeofday comes from the vDSO (no system call) at an old symbol
// version. Where time_t is 32-bit it ends in 2038; the monotonic clock
// counts from boot and cannot get there. It is read by number: the C
// library's clock_gettime came with 2.17, above the 32-bit targets' floor.
#if __SIZEOF_LONG__ >= 8
int64_t now_us() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}
#else
int64_t now_us() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}
#endif

}  // namespace

namespace {

// A request that moved all of a full limit tells how fast the kernel copies
// these files now; one that asked for less is mostly the calls around it.
// A clock set back tells nothing.
void learn_pace(file_copy_state &state, int64_t elapsed_us) {
    if (!state.request_at_limit || elapsed_us < 0) {
        return;
    }
    int64_t scaled = 0;
    if (__builtin_mul_overflow(state.request_limit, request_run_us, &scaled)) {
        scaled = INT64_MAX;
    }
    const int64_t limit = scaled / (elapsed_us > 0 ? elapsed_us : 1);
    state.request_limit = limit < request_granule ? request_granule
                          : limit > largest_request
                              ? largest_request
                              : limit / request_granule * request_granule;
}

}  // namespace

void start_attempt(file_copy_state &state) {
    state.attempt_started_us = now_us();
    state.request_at_limit = false;
}

// A request at the limit is timed from here to the run's next clock read.
int64_t request_length(file_copy_state &state, int64_t wanted) {
    state.request_at_limit = wanted >= state.request_limit;
    if (!state.request_at_limit) {
        return wanted;
    }
    state.request_started_us = now_us();
    return state.request_limit;
}

// Read after each request that moved all it asked, and after each step of
// the walk and of the read/write loop. A clock set back ends the run too, so
// that no pause is put off.
bool run_is_over(file_copy_state &state) {
    const int64_t now = now_us();
    learn_pace(state, now - state.request_started_us);
    state.request_at_limit = false;
    const int64_t elapsed = now - state.attempt_started_us;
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
