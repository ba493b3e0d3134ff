def file_copy(__src_fd: int, __dst_fd: int) -> int:
    """Copy between two file descriptors, with reflink and sparse file support."""
