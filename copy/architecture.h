// What the copy takes from the architecture it is built for: the number of
// copy_file_range, which it makes by number, and the fstat it makes by
// number, with the size of the kernel's struct that call fills. One row an
// architecture that Linux wheels are built for, checked against the kernel
// headers of the build. A target not in the table takes the number from its
// kernel headers and fstat from its C library; only a target whose headers
// do not name copy_file_range is a build error.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

// Offsets past 2 GiB on 32-bit targets: off_t, lseek, pread, sendfile and
// ftruncate in their 64-bit forms (CMake defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

#if defined(__x86_64__)
#define ARCHITECTURE_NAME "x86-64"
constexpr long known_copy_file_range = 326;
constexpr long known_fstat = 5;
constexpr unsigned long kernel_stat_size = 144;
#elif defined(__aarch64__)
#define ARCHITECTURE_NAME "aarch64"
constexpr long known_copy_file_range = 285;
constexpr long known_fstat = 80;
constexpr unsigned long kernel_stat_size = 128;  // the generic layout
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ARCHITECTURE_NAME "ppc64le"
constexpr long known_copy_file_range = 379;
constexpr long known_fstat = 108;
constexpr unsigned long kernel_stat_size = 144;
#elif defined(__s390x__)
#define ARCHITECTURE_NAME "s390x"
constexpr long known_copy_file_range = 375;
constexpr long known_fstat = 108;
constexpr unsigned long kernel_stat_size = 144;
// On the 32-bit targets the old fstat fills a struct whose size field
// overflows past 2 GiB: fstat64 fills struct stat64, which is what the C
// library's struct stat is with 64-bit offsets.
#elif defined(__i386__)
#define ARCHITECTURE_NAME "i686"
constexpr long known_copy_file_range = 377;
constexpr long known_fstat = 197;  // fstat64
constexpr unsigned long kernel_stat_size = 96;
#elif defined(__arm__) && defined(__ARM_EABI__)
#define ARCHITECTURE_NAME "armv7l"
constexpr long known_copy_file_range = 391;
constexpr long known_fstat = 197;  // fstat64
constexpr unsigned long kernel_stat_size = 104;
#elif defined(__riscv) && __riscv_xlen == 64
#define ARCHITECTURE_NAME "riscv64"
constexpr long known_copy_file_range = 285;
constexpr long known_fstat = 80;
constexpr unsigned long kernel_stat_size = 128;  // the generic layout
#elif defined(SYS_copy_file_range)
#define ARCHITECTURE_UNLISTED 1
#else
#error "copy_file_range is not known for this architecture"
#endif

// The target's kernel headers name the numbers; older C libraries lack
// copy_file_range's.
#ifdef ARCHITECTURE_UNLISTED
constexpr long sys_copy_file_range = SYS_copy_file_range;
#else
#ifdef SYS_copy_file_range
static_assert(SYS_copy_file_range == known_copy_file_range,
              "copy_file_range's number on " ARCHITECTURE_NAME);
#endif
#ifdef SYS_fstat64
static_assert(SYS_fstat64 == known_fstat, "fstat64's number on " ARCHITECTURE_NAME);
#else
static_assert(SYS_fstat == known_fstat, "fstat's number on " ARCHITECTURE_NAME);
#endif
constexpr long sys_copy_file_range = known_copy_file_range;
constexpr long sys_fstat = known_fstat;
// glibc 2.33 gave fstat a new symbol version: it is made by number, into
// the C library's struct stat, which must be the kernel's.
static_assert(sizeof(struct stat) == kernel_stat_size,
              "the kernel's struct stat on " ARCHITECTURE_NAME);
#endif
