"""shutil.copy2 and shutil.copytree with the content copied by
extentcopy.file_copy: holes stay holes, and XFS and btrfs share the data
(a reflink) instead of copying it.

    python examples/copy_tree.py SRC DST    # a tree, as shutil.copytree copies it

In your own code:

    from copy_tree import copy2
    shutil.copytree(src, dst, copy_function=copy2)
"""

import errno
import os
import shutil
import stat
import sys

import extentcopy


def copy2(src, dst, *, follow_symlinks=True):
    """What shutil.copy2 does, and returns: the content, then the mode, the
    times and the other metadata (shutil.copystat). A directory as dst
    receives a file of src's name; with follow_symlinks false, a symlink is
    copied as a symlink."""
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(src))
    if not follow_symlinks and os.path.islink(src):
        os.symlink(os.readlink(src), dst)
    else:
        copy_content(src, dst)
    shutil.copystat(src, dst, follow_symlinks=follow_symlinks)
    return dst


def copy_content(src, dst):
    """shutil.copyfile's checks, then file_copy into a truncated destination:
    file_copy skips the source's holes, so bytes the destination held there
    before would stay."""
    if os.path.exists(dst) and os.path.samefile(src, dst):
        raise shutil.SameFileError(f"{src!r} and {dst!r} are the same file")
    for path in (src, dst):
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            continue  # src: the open below says so; dst: it is made
        if stat.S_ISFIFO(mode):  # opening one would wait for a writer
            raise shutil.SpecialFileError(f"`{path}` is a named pipe")
        if path is src and stat.S_ISDIR(mode):  # before dst is made, as shutil
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), src)
    src_fd = os.open(src, os.O_RDONLY | os.O_CLOEXEC)
    try:
        # Emptied only once known not to be the source: the names checked
        # above may have come to lead to it since.
        dst_fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            if os.path.sameopenfile(src_fd, dst_fd):
                raise shutil.SameFileError(f"{src!r} and {dst!r} are the same file")
            os.ftruncate(dst_fd, 0)
            extentcopy.file_copy(src_fd, dst_fd)
        finally:
            os.close(dst_fd)
    finally:
        os.close(src_fd)


def copytree(src, dst, **options):
    """shutil.copytree, each file copied by copy2 above."""
    return shutil.copytree(src, dst, copy_function=copy2, **options)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(copytree(sys.argv[1], sys.argv[2]))
