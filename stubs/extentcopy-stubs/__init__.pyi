def file_copy(src_fd: int, dst_fd: int, /) -> int:
    """Copy between two file descriptors, with reflink and sparse file support."""
