/* The calls the interposer counts and faults, by the names that schedules,
 * counts and traces use: one list, which interpose.c and the tests'
 * Python (tests/helpers/interposer.py) both read. A system call can fail
 * with EINTR for real; the others are the C library's and the runtime's,
 * and the module's reads of the clock. */
SYSTEM_CALL(copy_file_range)
SYSTEM_CALL(sendfile)
SYSTEM_CALL(lseek_data)
SYSTEM_CALL(lseek_hole)
SYSTEM_CALL(lseek_end)
SYSTEM_CALL(lseek_set_src)
SYSTEM_CALL(lseek_set_dst)
SYSTEM_CALL(fstat)
SYSTEM_CALL(fstat_dst)
SYSTEM_CALL(read)
SYSTEM_CALL(pread)
SYSTEM_CALL(write)
SYSTEM_CALL(ftruncate)
OTHER_CALL(malloc)
OTHER_CALL(module_create)
OTHER_CALL(build_value)
OTHER_CALL(clock)
OTHER_CALL(free)
OTHER_CALL(save_thread)
OTHER_CALL(restore_thread)
