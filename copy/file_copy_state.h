// The per-call state of file_copy, shared by the driver, the copy steps and
// the three stages. Nothing here outlives one call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

// Moves up to `length` bytes from src_fd at `offset` to dst_fd at the same
// offset and advances `offset` by what it moved. Returns the bytes moved
// (0 possible) or -1 with errno set.
using copy_step_fn = ssize_t (*)(int dst_fd, int src_fd, int64_t &offset,
                                 size_t length);

ssize_t copy_range_step(int dst_fd, int src_fd, int64_t &offset, size_t length);
ssize_t sendfile_step(int dst_fd, int src_fd, int64_t &offset, size_t length);

// Stages only move forward, and only while offset is 0.
enum copy_stage : unsigned char {
    STAGE_SPARSE,
    STAGE_SENDFILE,
    STAGE_READ_WRITE,
};

// Owns the read/write buffer; freed once, when the call's state goes away.
class byte_buffer {
  public:
    byte_buffer() = default;
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { free(bytes_); }

    bool exists() const { return bytes_ != nullptr; }
    bool allocate(size_t size) {
        bytes_ = static_cast<unsigned char *>(malloc(size));
        return bytes_ != nullptr;
    }
    unsigned char *at(int64_t index) const {
        return bytes_ + static_cast<size_t>(index);
    }

  private:
    unsigned char *bytes_ = nullptr;
};

struct file_copy_state {
    int64_t offset = 0;  // copied up to here, in source and destination alike
    copy_stage stage = STAGE_SPARSE;
    copy_step_fn step = copy_range_step;
    int64_t src_size = 0;
    bool src_size_known = false;
    int64_t block_size = 0;
    bool block_size_known = false;
    byte_buffer buf;
    int64_t buf_pending = 0;  // read into buf, not yet written
    int64_t buf_start = 0;    // index in buf of the first pending byte
};

enum stage_outcome_kind : unsigned char {
    OUTCOME_FINISHED,     // only the final truncation is left
    OUTCOME_FAILED,       // error holds errno of the failing call, never 0
    OUTCOME_HANDED_OVER,  // stage names the next stage, to run at once
    OUTCOME_PAUSED,       // stopped at offset so that signal handlers can run
};

struct stage_outcome {
    stage_outcome_kind kind;
    int error;
};

inline stage_outcome finished() {
    return {OUTCOME_FINISHED, 0};
}
inline stage_outcome failed(int error) {
    return {OUTCOME_FAILED, error};
}
// A caught signal rarely fails a transfer with EINTR: it cuts it short, and
// reads and writes of regular files go on regardless. A stage pauses after
// a short transfer, or after a run of reads and writes of bounded length, so
// that the driver can let the handlers run; the next attempt resumes at
// offset.
inline stage_outcome paused() {
    return {OUTCOME_PAUSED, 0};
}
inline stage_outcome hand_over(file_copy_state &state, copy_stage next) {
    state.stage = next;
    return {OUTCOME_HANDED_OVER, 0};
}

// Each runs without the interpreter lock and calls no Python API.
stage_outcome sparse_stage(int src_fd, int dst_fd, file_copy_state &state);
stage_outcome sendfile_stage(int src_fd, int dst_fd, file_copy_state &state);
stage_outcome read_write_stage(int src_fd, int dst_fd, file_copy_state &state);
