// fstat by number, into the kernel's struct as the kernel's own headers
// declare it: glibc 2.33 gave fstat a new symbol version, above the floor
// the modules keep, and the C library's struct stat need not be the
// kernel's (32-bit targets with a 64-bit time_t lay it out anew). This file
// includes no C library header that declares struct stat.

#include "file_facts.h"

#include <asm/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// On 32-bit targets the old call's size field overflows past 2 GiB:
// fstat64 fills struct stat64.
#if defined(SYS_fstat64)
using kernel_stat = struct stat64;
constexpr long sys_fstat = SYS_fstat64;
#elif defined(SYS_fstat)
using kernel_stat = struct stat;
constexpr long sys_fstat = SYS_fstat;
#else
#error "this architecture's kernel headers name no fstat"
#endif

}  // namespace

int stat_fd(int fd, file_facts &facts) {
    kernel_stat st{};
    if (syscall(sys_fstat, fd, &st) != 0) {
        return -1;
    }
    facts.size = static_cast<int64_t>(st.st_size);
    facts.block_size = static_cast<int64_t>(st.st_blksize);
    return 0;
}
