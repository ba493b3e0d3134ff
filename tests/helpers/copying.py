"""Helpers shared by the copy tests."""

import os

import extentcopy


def copy_path(src, dst, dst_flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
    s = os.open(src, os.O_RDONLY)
    try:
        d = os.open(dst, dst_flags, 0o644)
        try:
            return extentcopy.file_copy(s, d)
        finally:
            os.close(d)
    finally:
        os.close(s)


def expected_map(layout):
    """The data ranges a filesystem that keeps holes reports for the layout."""
    ranges = []
    for offset, length in layout.extents:
        if ranges and ranges[-1][1] == offset:
            ranges[-1] = (ranges[-1][0], offset + length)
        else:
            ranges.append((offset, offset + length))
    return ranges
