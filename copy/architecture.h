// The number of copy_file_range, which the copy makes by number, on each
// architecture that Linux wheels are built for: older C libraries lack it,
// and where the build's kernel headers name it, it is checked against
// them. A target not in the table takes its kernel headers' number; only
// one whose headers do not name it is a build error. (fstat, the other
// call made by number, takes the kernel headers' own: file_facts.cpp.)
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

// Offsets past 2 GiB on 32-bit targets: off_t, lseek, pread, sendfile and
// ftruncate in their 64-bit forms (CMake defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

#if defined(__x86_64__)
#define ARCHITECTURE_NAME "x86-64"
constexpr long known_copy_file_range = 326;
#elif defined(__aarch64__)
#define ARCHITECTURE_NAME "aarch64"
constexpr long known_copy_file_range = 285;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ARCHITECTURE_NAME "ppc64le"
constexpr long known_copy_file_range = 379;
#elif defined(__s390x__)
#define ARCHITECTURE_NAME "s390x"
constexpr long known_copy_file_range = 375;
#elif defined(__i386__)
#define ARCHITECTURE_NAME "i686"
constexpr long known_copy_file_range = 377;
#elif defined(__arm__) && defined(__ARM_EABI__)
#define ARCHITECTURE_NAME "armv7l"
constexpr long known_copy_file_range = 391;
#elif defined(__riscv) && __riscv_xlen == 64
#define ARCHITECTURE_NAME "riscv64"
constexpr long known_copy_file_range = 285;
#elif defined(SYS_copy_file_range)
#define ARCHITECTURE_NAME "this architecture"
constexpr long known_copy_file_range = SYS_copy_file_range;
#else
#error "copy_file_range is not known for this architecture"
#endif

#ifdef SYS_copy_file_range
static_assert(SYS_copy_file_range == known_copy_file_range,
              "copy_file_range's number on " ARCHITECTURE_NAME);
#endif
constexpr long sys_copy_file_range = known_copy_file_range;
