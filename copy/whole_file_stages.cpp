// The whole-file stages, for sources that cannot report their extents:
// sendfile of the whole source, then a buffered read/write loop where
// sendfile is refused before anything was sent. Neither keeps holes.

#include "file_copy_state.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// By number: glibc 2.33 gave fstat a new symbol version, and the kernel's
// x86-64 struct stat is the C library's.
static_assert(sizeof(struct stat) == 144, "x86-64 kernel struct stat");

int stat_source(int src_fd, struct stat &st) {
    return static_cast<int>(syscall(SYS_fstat, src_fd, &st));
}

// The most one sendfile moves (MAX_RW_COUNT); asked for while the size is
// unknown.
constexpr int64_t unknown_size_chunk = INT_MAX & ~int64_t{4095};

// Pseudo-files report size 0 and have content: 0 means the size is unknown,
// and the stage sends until the source ends.
int64_t send_length(const file_copy_state &state) {
    return state.src_size == 0 ? unknown_size_chunk
                               : state.src_size - state.offset;
}

// Reads and writes of regular files are never cut short by a caught signal,
// and a pseudo-file may never end: after running this long the stage pauses
// so that the handlers can run. Taking the lock back from a busy Python
// thread can wait out its switch interval (5 ms), so runs are not shorter.
constexpr int64_t read_write_run_us = 20000;

// gettimeofday comes from the vDSO (no system call) at an old symbol version.
int64_t now_us() {
    timeval now;
    gettimeofday(&now, nullptr);
    return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

// A clock set back ends the run too, so that no pause is put off.
bool run_is_over(int64_t started_us) {
    const int64_t elapsed = now_us() - started_us;
    return elapsed >= read_write_run_us || elapsed < 0;
}

// Refused before anything was sent: fall back to read and write.
stage_outcome sendfile_refused(file_copy_state &state, int error) {
    if (error == EINVAL && state.offset == 0) {
        return hand_over(state, STAGE_READ_WRITE);
    }
    return failed(error);
}

// Reading may only start with nothing pending; a read error leaves nothing.
ssize_t fill_buffer(int src_fd, file_copy_state &state) {
    const ssize_t got =
        read(src_fd, state.buf.at(0), static_cast<size_t>(state.block_size));
    state.buf_start = 0;
    state.buf_pending = got > 0 ? got : 0;
    return got;
}

// Pending bytes survive a failed write, so a restart writes them first.
stage_outcome drain_buffer(int dst_fd, file_copy_state &state) {
    while (state.buf_pending > 0) {
        const ssize_t put = write(dst_fd, state.buf.at(state.buf_start),
                                  static_cast<size_t>(state.buf_pending));
        if (put < 0) {
            return failed(errno);
        }
        if (put == 0) {
            return failed(EIO);  // no progress, and none to expect
        }
        state.offset += put;
        state.buf_start += put;
        state.buf_pending -= put;
    }
    return finished();
}

}  // namespace

stage_outcome sendfile_stage(int src_fd, int dst_fd, file_copy_state &state) {
    if (!state.src_size_known) {
        struct stat st;
        if (stat_source(src_fd, st) != 0) {
            return failed(errno);
        }
        state.src_size = st.st_size;
        state.src_size_known = true;
    }
    for (;;) {
        const int64_t length = send_length(state);
        if (length <= 0) {
            return finished();  // a source that grew is copied to src_size
        }
        const ssize_t sent = sendfile_step(dst_fd, src_fd, state.offset,
                                           static_cast<size_t>(length));
        if (sent < 0) {
            return sendfile_refused(state, errno);
        }
        if (sent == 0) {
            return finished();  // the source ended before its size said
        }
        if (sent < length) {
            return paused();  // perhaps a signal; the loop resumes at offset
        }
    }
}

// The destination is never sought: every write lands at its file position,
// which advances with offset, across restarts too.
stage_outcome read_write_stage(int src_fd, int dst_fd, file_copy_state &state) {
    if (!state.block_size_known) {
        struct stat st;
        if (stat_source(src_fd, st) != 0) {
            return failed(errno);
        }
        state.block_size = st.st_blksize;
        state.block_size_known = true;
    }
    if (!state.buf.exists() &&
        !state.buf.allocate(static_cast<size_t>(state.block_size))) {
        return failed(errno);
    }
    if (lseek(src_fd, state.offset + state.buf_pending, SEEK_SET) < 0) {
        return failed(errno);
    }
    const int64_t started_us = now_us();
    for (;;) {
        const stage_outcome drained = drain_buffer(dst_fd, state);
        if (drained.kind != OUTCOME_FINISHED) {
            return drained;
        }
        if (run_is_over(started_us)) {
            return paused();
        }
        const ssize_t got = fill_buffer(src_fd, state);
        if (got < 0) {
            return failed(errno);
        }
        if (got == 0) {
            return finished();
        }
    }
}
