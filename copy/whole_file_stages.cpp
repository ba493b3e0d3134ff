// The whole-file stages, for sources that cannot report their extents:
// sendfile of the whole source, then a buffered read/write loop where
// sendfile is refused before anything was sent, or where a transfer of 0
// bytes was not the end. Neither keeps holes.

#include "file_copy_state.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

namespace {

// The most one sendfile moves (MAX_RW_COUNT); asked for while the size is
// unknown.
constexpr int64_t unknown_size_chunk = INT_MAX & ~int64_t{4095};

// Pseudo-files report size 0 and have content: 0 means the size is unknown,
// and the stage sends until the source ends.
int64_t send_length(const file_copy_state &state) {
    return state.src_size == 0 ? unknown_size_chunk
                               : state.src_size - state.offset;
}

// A page at least, so that a block size of 0 or 1 (FUSE daemons may report
// either) does not read nothing or a byte at a time; and no more than a few
// hundred pages, so that a daemon's 2 GiB does not become the buffer.
constexpr int64_t min_block_size = 4096;
constexpr int64_t max_block_size = 1 << 20;

int64_t buffer_size(int64_t preferred) {
    return preferred < min_block_size   ? min_block_size
           : preferred > max_block_size ? max_block_size
                                        : preferred;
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
        file_facts facts;
        if (stat_fd(src_fd, facts) != 0) {
            return failed(errno);
        }
        state.src_size = facts.size;
        state.src_size_known = true;
    }
    for (;;) {
        const int64_t wanted = send_length(state);
        if (wanted <= 0) {
            return finished();  // a source that grew is copied to src_size
        }
        const int64_t asked = request_length(state, wanted);
        const ssize_t sent = sendfile_step(dst_fd, src_fd, state.offset,
                                           static_cast<size_t>(asked));
        if (sent < 0) {
            return sendfile_refused(state, errno);
        }
        if (sent == 0) {
            // Before its size said, or where sendfile cannot see further.
            return end_unless_readable(src_fd, dst_fd, state);
        }
        if (sent < asked) {
            return paused();  // perhaps a signal; the loop resumes at offset
        }
        if (run_is_over(state)) {
            return paused();
        }
    }
}

// The destination is never sought: every write lands at its file position,
// which the stage that handed over left at offset, and which advances with
// offset, across restarts too.
stage_outcome read_write_stage(int src_fd, int dst_fd, file_copy_state &state) {
    if (!state.block_size_known) {
        file_facts facts;
        if (stat_fd(src_fd, facts) != 0) {
            return failed(errno);
        }
        state.block_size = buffer_size(facts.block_size);
        state.block_size_known = true;
    }
    if (!state.buf.exists() &&
        !state.buf.allocate(static_cast<size_t>(state.block_size))) {
        return failed(errno);
    }
    if (lseek(src_fd, state.offset + state.buf_pending, SEEK_SET) < 0) {
        return failed(errno);
    }
    for (;;) {
        const stage_outcome drained = drain_buffer(dst_fd, state);
        if (drained.kind != OUTCOME_FINISHED) {
            return drained;
        }
        if (run_is_over(state)) {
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
