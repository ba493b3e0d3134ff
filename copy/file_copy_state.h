// The per-call state of file_copy, shared by the driver, the copy steps and
// the three stages, and the rules that every stage follows. Nothing here
// outlives one call.
#pragma once

#include "file_facts.h"

#include <limits.h>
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

// Stages only move forward. The extent walk and whole-file sendfile give up
// only while offset is 0; any stage goes on by read and write, from offset,
// where a transfer of 0 bytes was not the source's end.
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

// Counts an answer that comes again and again at one offset; an answer at
// any other offset starts the count afresh.
class repeat_counter {
  public:
    // False once this offset has come more than `limit` times in a row.
    bool again(int64_t offset, int64_t limit) {
        times_ = offset == offset_ ? times_ + 1 : 1;
        offset_ = offset;
        return times_ <= limit;
    }

  private:
    int64_t offset_ = -1;
    int64_t times_ = 0;
};

// Some kernels finish an in-kernel request with a signal pending, however
// long it takes: a tmpfs source, or a reflink that first writes back a
// source still dirty (seconds for a GiB). So each copy_file_range and
// sendfile asks for no more than moved in about request_run_us last time,
// and the first for first_request_limit, which such a kernel moves within
// that time too. A reflink of a clean source moves its first request in
// microseconds, so its next asks for the rest.
// Limits are whole multiples of request_granule: a request that ends
// within a page leaves every later one unaligned, which made the in-kernel
// copy on ext4 a third slower.
constexpr int64_t first_request_limit = int64_t{8} << 20;
constexpr int64_t request_granule = int64_t{256} << 10;
constexpr int64_t request_run_us = 10000;
// No request asks for more than its result can report: below 2 GiB on a
// 32-bit target, where a longer extent takes several requests.
constexpr int64_t largest_request =
    int64_t{SSIZE_MAX} / request_granule * request_granule;

struct file_copy_state {
    int64_t offset = 0;  // copied up to here, in source and destination alike
    copy_stage stage = STAGE_SPARSE;
    copy_step_fn step = copy_range_step;
    int64_t src_size = 0;
    bool src_size_known = false;
    int64_t block_size = 0;
    bool block_size_known = false;
    byte_buffer buf;
    int64_t buf_pending = 0;         // read into buf, not yet written
    int64_t buf_start = 0;           // index in buf of the first pending byte
    int64_t attempt_started_us = 0;  // when the current attempt began
    int64_t request_limit = first_request_limit;  // the most a request asks
    bool request_at_limit = false;   // the last request asked for all of it
    int64_t request_started_us = 0;  // when it began, where it did
    int64_t extent_end = 0;  // where the data being copied ends; none below
                             // offset
    repeat_counter empty_extents;  // extents of 0 bytes at one offset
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
// reads and writes of regular files, and some in-kernel copies, go on
// regardless. A stage pauses after a short transfer, or once the attempt has
// run for a while (run_is_over), so that the driver can let the handlers
// run; the next attempt resumes at offset.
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

// The rules shared by the stages and the driver (stage_rules.cpp).
void start_attempt(file_copy_state &state);
int64_t request_length(file_copy_state &state, int64_t wanted);
bool run_is_over(file_copy_state &state);
stage_outcome end_unless_readable(int src_fd, int dst_fd,
                                  file_copy_state &state);
