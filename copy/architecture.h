// What the copy takes from the architecture it is built for: the number of
// copy_file_range, which it makes by number, and the size of the kernel's
// struct stat, which its fstat by number fills. One row an architecture
// that Linux wheels are built for; an unknown one is a build error, not a
// guess.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
#define ARCHITECTURE_NAME "x86-64"
constexpr long known_copy_file_range = 326;
constexpr unsigned long kernel_stat_size = 144;
#elif defined(__aarch64__)
#define ARCHITECTURE_NAME "aarch64"
constexpr long known_copy_file_range = 285;
constexpr unsigned long kernel_stat_size = 128;  // the generic layout
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ARCHITECTURE_NAME "ppc64le"
constexpr long known_copy_file_range = 379;
constexpr unsigned long kernel_stat_size = 144;
#elif defined(__s390x__)
#define ARCHITECTURE_NAME "s390x"
constexpr long known_copy_file_range = 375;
constexpr unsigned long kernel_stat_size = 144;
#else
#error "copy_file_range and struct stat are not known for this architecture"
#endif

// The target's kernel headers name the number; older C libraries lack it.
#ifdef SYS_copy_file_range
static_assert(SYS_copy_file_range == known_copy_file_range,
              "copy_file_range's number on " ARCHITECTURE_NAME);
constexpr long sys_copy_file_range = SYS_copy_file_range;
#else
constexpr long sys_copy_file_range = known_copy_file_range;
#endif

// glibc 2.33 gave fstat a new symbol version: it is made by number, into
// the C library's struct stat, which must be the kernel's.
static_assert(sizeof(struct stat) == kernel_stat_size,
              "the kernel's struct stat on " ARCHITECTURE_NAME);
