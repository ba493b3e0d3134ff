"""Real filesystems for the tests: loop-mounted images and a tmpfs."""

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


def loop_mount(image, point):
    """Direct I/O on the loop device: the image's data is not cached twice,
    and what a sync wrote is on disk, not still in the host's page cache."""
    device = run("losetup", "--find", "--show", "--direct-io=on", image)
    try:
        run("mount", device, point)
    finally:
        run("losetup", "-d", device)  # detached once unmounted


def mount(kind, workdir, size=IMAGE_SIZE):
    """Mounts a fresh filesystem of this kind under workdir; returns the mount point."""
    if os.geteuid() != 0:
        raise Unavailable("mounting needs root")
    point = os.path.join(workdir, kind)
    os.makedirs(point, exist_ok=True)
    if kind == "tmpfs":
        run("mount", "-t", "tmpfs", "-o", "size=16g", "tmpfs", point)
        return point
    if shutil.which(MKFS[kind][0]) is None:
        raise Unavailable(f"{MKFS[kind][0]} is not installed")
    image = os.path.join(workdir, kind + ".img")
    with open(image, "wb") as f:
        f.truncate(size)
    run(*MKFS[kind], image)
    loop_mount(image, point)
    return point


def unmount(point):
    if subprocess.run(["umount", point], capture_output=True).returncode:
        subprocess.run(["umount", "-l", point], capture_output=True)


def free_bytes(path):
    os.sync()
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize
