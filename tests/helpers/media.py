"""The media users copy on, brought up for one test and taken down after it:
overlayfs, FUSE daemons, read-only images, ramfs, loop devices, bind mounts
and tracefs. Everything is undone by its own mount point or device."""

import os
import shutil
import subprocess
import time

from tests.helpers import TESTS
from tests.helpers.mounts import Unavailable, run


def filesystem_known(kind):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == kind for line in f if line.strip())


def needs(tool=None, kind=None):
    if os.geteuid() != 0:
        raise Unavailable("mounting needs root")
    if tool and shutil.which(tool) is None:
        raise Unavailable(f"{tool} is not installed")
    if kind and not filesystem_known(kind):
        raise Unavailable(f"the kernel has no {kind}")


def build_scriptfs(directory):
    """The scripted FUSE filesystem (fuse/scriptfs.c), built into directory
    for the tests and benchmarks only, never installed: its path."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True
    )
    if compiler is None or flags.returncode:
        raise Unavailable("no C compiler or no libfuse3 headers (Debian package libfuse3-dev)")
    binary = os.path.join(directory, "scriptfs")
    subprocess.run(
        scriptfs_command(compiler, binary, flags.stdout.split()), check=True, timeout=120
    )
    return binary


def scriptfs_command(compiler, binary, fuse):
    """The compile of the tests' FUSE filesystem, by this machine's compiler
    or a cross compiler; fuse: the flags that find libfuse3."""
    source = os.path.join(TESTS, "fuse", "scriptfs.c")
    # libfuse3 wants 64-bit offsets on 32-bit targets.
    warnings = ["-O2", "-Wall", "-Wextra", "-Werror", "-D_FILE_OFFSET_BITS=64"]
    return [compiler, *warnings, "-o", binary, source, *fuse]


MOUNT_WAIT = 30  # seconds for a FUSE daemon to mount, or to end once unmounted


class Media:
    def __init__(self, workdir):
        self.workdir = workdir
        self.mounted, self.devices, self.daemons = [], [], []
        self.count = 0

    def place(self, name):
        self.count += 1
        path = os.path.join(self.workdir, f"{name}{self.count}")
        os.makedirs(path)
        return path

    def mount(self, *command):
        run("mount", *command)
        self.mounted.append(command[-1])
        return command[-1]

    def overlay(self, lower, upper, work):
        needs(kind="overlay")
        point = self.place("overlay")
        return self.mount(
            "-t",
            "overlay",
            "overlay",
            "-o",
            f"lowerdir={lower},upperdir={upper},workdir={work}",
            point,
        )

    def fuse(self, *command):
        """A FUSE daemon: the command's last argument is its mount point. It
        runs in the foreground, a child in this run's process group, so that
        whatever ends the run ends the daemon too; its output goes to a log
        beside the mount point."""
        needs(tool=command[0], kind="fuse")
        if not os.path.exists("/dev/fuse"):
            raise Unavailable("no /dev/fuse")
        point = command[-1]
        with open(point + ".log", "wb") as log:
            daemon = subprocess.Popen(
                [*command[:-1], "-f", point],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        self.daemons.append(daemon)
        deadline = time.monotonic() + MOUNT_WAIT
        while not os.path.ismount(point):
            if daemon.poll() is not None or time.monotonic() > deadline:
                with open(point + ".log", errors="replace") as log:
                    raise Unavailable(f"{' '.join(command)}: {log.read().strip() or 'no mount'}")
            time.sleep(0.01)
        self.mounted.append(point)
        return point

    def fuse2fs(self, size=64 << 20):
        needs(tool="mkfs.ext2")
        image = os.path.join(self.place("fuse2fs-image"), "ext2.img")
        with open(image, "wb") as f:
            f.truncate(size)
        run("mkfs.ext2", "-q", "-F", image)
        return self.fuse("fuse2fs", "-o", "fakeroot", image, self.place("fuse2fs"))

    def bindfs(self, directory):
        return self.fuse("bindfs", directory, self.place("bindfs"))

    def image(self, kind, directory):
        """A read-only image of the directory, mounted through a loop device."""
        image = os.path.join(self.place(kind + "-image"), kind + ".img")
        if kind == "squashfs":
            needs(tool="mksquashfs", kind="squashfs")
            run("mksquashfs", directory, image, "-quiet", "-noappend")
        else:  # erofs, or erofs-lz4
            needs(tool="mkfs.erofs", kind="erofs")
            compress = ["-zlz4"] if kind.endswith("lz4") else []
            run("mkfs.erofs", *compress, image, directory)
        fstype = kind.split("-")[0]
        return self.mount("-t", fstype, "-o", "loop,ro", image, self.place(kind))

    def ramfs(self):
        needs(kind="ramfs")
        return self.mount("-t", "ramfs", "ramfs", self.place("ramfs"))

    def bind(self, directory):
        needs()
        return self.mount("--bind", directory, self.place("bind"))

    def tracefs(self):
        needs(kind="tracefs")
        return self.mount("-t", "tracefs", "tracefs", self.place("tracefs"))

    def loop_device(self, path):
        needs(tool="losetup")
        device = run("losetup", "--find", "--show", "--read-only", path)
        self.devices.append(device)
        return device

    def undo(self):
        for point in reversed(self.mounted):
            if subprocess.run(["umount", point], capture_output=True).returncode:
                subprocess.run(["umount", "-l", point], capture_output=True)
        for device in self.devices:
            subprocess.run(["losetup", "-d", device], capture_output=True)
        for daemon in self.daemons:  # unmounted, each ends on its own
            try:
                daemon.wait(MOUNT_WAIT)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
