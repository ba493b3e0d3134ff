// The two interchangeable copy steps. Both take the destination first, copy
// at the same offset in both files and advance only the caller's offset.

#include "architecture.h"
#include "file_copy_state.h"

#include <sys/sendfile.h>
#include <unistd.h>

// Made by number (architecture.h): older C libraries lack the wrapper, and a
// wrapper may emulate the call in user space, which would hide the kernel's
// refusal. Explicit offsets on both sides: neither file position moves.
ssize_t copy_range_step(int dst_fd, int src_fd, int64_t &offset,
                        size_t length) {
    int64_t src_offset = offset;
    return syscall(sys_copy_file_range, src_fd, &src_offset, dst_fd, &offset,
                   length, 0u);
}

// sendfile writes at the destination's file position, so put it at offset
// first; the source is read at an explicit offset and keeps its position.
ssize_t sendfile_step(int dst_fd, int src_fd, int64_t &offset, size_t length) {
    off_t src_offset = offset;
    if (lseek(dst_fd, offset, SEEK_SET) < 0) {
        return -1;
    }
    const ssize_t sent = sendfile(dst_fd, src_fd, &src_offset, length);
    if (sent > 0) {
        offset += sent;
    }
    return sent;
}
