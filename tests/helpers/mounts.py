"""Real filesystems for the tests: loop-mounted images and a tmpfs."""

import ctypes
import os
import shutil
import subprocess

IMAGE_SIZE = 2 << 30  # sparse; big enough for a 1 GiB copy that is not shared

MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F", "-b", "4096"],
    "ext2": ["mkfs.ext2", "-q", "-F", "-b", "4096"],
    "xfs": ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"],
    "xfs-noreflink": ["mkfs.xfs", "-q", "-f", "-m", "reflink=0"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}


class Unavailable(Exception):
    pass


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if done.returncode:
        raise Unavailable(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")
    return done.stdout.strip()


def loop_mount(image, point, direct_io):
    """With direct I/O on the loop device the image's data is not cached
    twice, and what a sync wrote is on disk, not still in the host's page
    cache: as the benchmarks' cold rounds need. Without it, the image's
    writes wait on no disk that other work keeps busy: as the tests need."""
    device = run(
        "losetup", "--find", "--show", f"--direct-io={'on' if direct_io else 'off'}", image
    )
    try:
        run("mount", device, point)
    finally:
        run("losetup", "-d", device)  # detached once unmounted


def mount(kind, workdir, size=IMAGE_SIZE, direct_io=True, images=None):
    """Mounts a fresh filesystem of this kind under workdir, its image in
    `images` (default workdir); returns the mount point."""
    if os.geteuid() != 0:
        raise Unavailable("mounting needs root")
    point = os.path.join(workdir, kind)
    if kind == "tmpfs":
        return mount_tmpfs(point)
    os.makedirs(point, exist_ok=True)
    if shutil.which(MKFS[kind][0]) is None:
        raise Unavailable(f"{MKFS[kind][0]} is not installed")
    image = os.path.join(images or workdir, kind + ".img")
    with open(image, "wb") as f:
        f.truncate(size)
    run(*MKFS[kind], image)
    loop_mount(image, point, direct_io)
    return point


def mount_tmpfs(point):
    """Pages are taken only as files fill them."""
    if os.geteuid() != 0:
        raise Unavailable("mounting needs root")
    os.makedirs(point, exist_ok=True)
    run("mount", "-t", "tmpfs", "-o", "size=16g", "tmpfs", point)
    return point


def unmount(point):
    if subprocess.run(["umount", point], capture_output=True).returncode:
        subprocess.run(["umount", "-l", point], capture_output=True)


_libc = ctypes.CDLL(None, use_errno=True)


def sync_filesystem(path):
    """syncfs(2) of the filesystem that holds path: what sync does for one
    filesystem, without waiting on the others' writeback."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.syncfs(fd) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), path)
    finally:
        os.close(fd)


def free_bytes(path, sync=True):
    """The bytes free where path lies; synced first, so that delayed
    allocations are counted."""
    if sync:
        sync_filesystem(path)
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize
