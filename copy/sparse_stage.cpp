// The sparse extent stage: walk the source's data extents with
// SEEK_DATA/SEEK_HOLE, seek the destination over the holes, and copy each
// extent with the current step, in-kernel first.

#include "file_copy_state.h"

#include <errno.h>
#include <unistd.h>

namespace {

// A source that cannot report its extents is sent whole instead, but only
// while nothing has been copied: the fallback starts at byte 0.
stage_outcome seek_failure(file_copy_state &state, int error) {
    if ((error == EINVAL || error == EOPNOTSUPP) && state.offset == 0) {
        return hand_over(state, STAGE_SENDFILE);
    }
    return failed(error);
}

// The kernel will not copy in-kernel between these two files.
bool in_kernel_copy_refused(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP;
}

// No data at or after offset: the rest of the source, if any, is one hole.
stage_outcome finish_at_end(int src_fd, int dst_fd, file_copy_state &state) {
    const int64_t end = lseek(src_fd, 0, SEEK_END);
    if (end < 0) {
        return seek_failure(state, errno);
    }
    if (end == state.offset) {
        // Pseudo-files and FUSE files of size 0 may have content all the
        // same: read() decides, in the one call that ends a truly empty file.
        return end == 0 ? end_unless_readable(src_fd, dst_fd, state)
                        : finished();
    }
    if (lseek(dst_fd, end, SEEK_SET) < 0) {
        return seek_failure(state, errno);
    }
    state.offset = end;  // may move back: the source shrank under us
    return finished();
}

// A transfer of 0 bytes that read() confirms: the source ends at offset,
// unless SEEK_DATA led the walk past its end, where the copy ends instead.
stage_outcome end_within_source(int src_fd, int dst_fd,
                                file_copy_state &state) {
    const stage_outcome ended = end_unless_readable(src_fd, dst_fd, state);
    if (ended.kind != OUTCOME_FINISHED) {
        return ended;
    }
    const int64_t end = lseek(src_fd, 0, SEEK_END);
    if (end < 0) {
        return failed(errno);
    }
    if (end < state.offset) {
        state.offset = end;
    }
    return finished();
}

// A hole punched between the two seeks, or a truncation, leaves an extent
// of 0 bytes: ask again from the same offset. The same answer again and
// again is a source whose seeks tell nothing (/dev/null and /dev/zero answer
// 0 to every one): read() decides, as for a transfer of 0 bytes.
constexpr int64_t empty_extent_limit = 16;

// One call of the current step over as much of the rest of the extent as
// one request may ask for. The switch to sendfile happens at most once, and
// retries the same range.
ssize_t copy_extent(int dst_fd, int src_fd, file_copy_state &state,
                    int64_t asked) {
    const size_t length = static_cast<size_t>(asked);
    const ssize_t copied = state.step(dst_fd, src_fd, state.offset, length);
    if (state.step != copy_range_step || copied > 0) {
        return copied;
    }
    // 0 as well: some kernels answer pseudo-files so instead of refusing.
    if (copied < 0 && !in_kernel_copy_refused(errno)) {
        return copied;
    }
    state.step = sendfile_step;
    return sendfile_step(dst_fd, src_fd, state.offset, length);
}

// Asks the source for the data at or after offset, seeking the destination
// over a hole before it. Sets extent_end, where the data ends (offset, for
// an extent of 0 bytes); false, with `ended` set, where the walk ends here.
bool find_extent(int src_fd, int dst_fd, file_copy_state &state,
                 stage_outcome &ended) {
    const int64_t data_offset = lseek(src_fd, state.offset, SEEK_DATA);
    if (data_offset < 0) {
        // ENXIO: no data at or after offset.
        ended = errno == ENXIO ? finish_at_end(src_fd, dst_fd, state)
                               : seek_failure(state, errno);
        return false;
    }
    if (data_offset < state.offset) {
        ended = failed(EIO);  // going back would copy bytes twice
        return false;
    }
    if (data_offset != state.offset) {
        if (lseek(dst_fd, data_offset, SEEK_SET) < 0) {
            ended = seek_failure(state, errno);
            return false;
        }
        state.offset = data_offset;
    }
    const int64_t hole_offset = lseek(src_fd, data_offset, SEEK_HOLE);
    if (hole_offset < 0 && errno != ENXIO) {
        ended = seek_failure(state, errno);
        return false;
    }
    // ENXIO: the source shrank below the data it just reported.
    const int64_t extent_end = hole_offset < 0 ? data_offset : hole_offset;
    if (extent_end < data_offset) {
        ended = failed(EIO);  // offset is past 0 here: never a hand-over
        return false;
    }
    state.extent_end = extent_end;
    return true;
}

// One request over as much of the rest of the extent as the pace allows.
// The next goes on where it ended, without asking the source again: on
// tmpfs, SEEK_HOLE reads the file's pages from offset to the hole. False,
// with `ended` set, where the walk stops: after an error, a transfer of 0
// bytes, or one cut short, the extent is asked for again.
bool copy_request(int src_fd, int dst_fd, file_copy_state &state,
                  stage_outcome &ended) {
    const int64_t asked =
        request_length(state, state.extent_end - state.offset);
    const ssize_t copied = copy_extent(dst_fd, src_fd, state, asked);
    if (copied == asked) {
        return true;
    }
    const int error = errno;
    state.extent_end = 0;
    if (copied < 0) {
        ended = failed(error);
    } else if (copied == 0) {
        // Data reported but none copied: sysfs files report a page and hold
        // fewer bytes; FUSE files may hold more than the kernel knows of.
        ended = end_within_source(src_fd, dst_fd, state);
    } else {
        ended = paused();  // perhaps a signal; resumes at offset
    }
    return false;
}

}  // namespace

stage_outcome sparse_stage(int src_fd, int dst_fd, file_copy_state &state) {
    stage_outcome ended = finished();
    for (;;) {
        if (state.offset >= state.extent_end &&
            !find_extent(src_fd, dst_fd, state, ended)) {
            return ended;
        }
        if (state.offset == state.extent_end) {
            if (!state.empty_extents.again(state.offset, empty_extent_limit)) {
                return end_within_source(src_fd, dst_fd, state);
            }
        } else if (!copy_request(src_fd, dst_fd, state, ended)) {
            return ended;
        }
        if (run_is_over(state)) {
            return paused();  // many small extents, or many requests
        }
    }
}
