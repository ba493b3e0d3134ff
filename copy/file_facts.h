// What the copy asks of a descriptor's file: its size and its preferred
// block size, from the kernel's own answer (file_facts.cpp).
#pragma once

#include <stdint.h>

struct file_facts {
    int64_t size = 0;
    int64_t block_size = 0;
};

// 0, or -1 with errno set.
int stat_fd(int fd, file_facts &facts);
