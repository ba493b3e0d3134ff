"""What a test run can leave behind when it is killed, and the clearing of it.

Everything a run makes lies under its pytest base directory: images, mount
points, FUSE daemons' scripts and logs. Each run (and each xdist worker)
marks its directory with its process's id and start time, and when it ends
clears its own directory's large files and the mark. As it starts, a run
clears every marked directory whose run is gone, killed: it ends the
processes that still work there, unmounts what is mounted there, detaches
the loop devices whose images lie there, and removes the large files.
Small files stay, for the failures they may tell of.
"""

import os
import signal
import subprocess

MARK = ".run-owner"
LARGE = 1 << 20  # a file at least this big is data, not a log


def start_time(pid):
    """The process's start time in clock ticks after boot, or None if it is
    gone: a pid alone may have been given to another process since. Read
    from its main thread's entry: qemu-user answers a process's reads of its
    own /proc/PID/stat with a start time of its making, which no other
    process sees, so a live run looked killed to the others and they ended
    its compilers."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def mark(directory):
    pid = os.getpid()
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, MARK), "w") as f:
        f.write(f"{pid} {start_time(pid)}\n")


def unmark(directory):
    """The run ended of itself: nothing of it is left for another to clear."""
    try:
        os.remove(os.path.join(directory, MARK))
    except FileNotFoundError:
        pass


def owner_alive(directory):
    try:
        with open(os.path.join(directory, MARK)) as f:
            pid, started = f.read().split()
    except (OSError, ValueError):
        return True  # not a run's directory, or one still being marked
    return start_time(int(pid)) == started


def inside(path, directory):
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def processes_in(directory):
    """The processes other than this one whose command line or working
    directory lies in the directory."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if inside(cwd, directory) or any(inside(word, directory) for word in words):
            found.append(int(entry))
    return found


def mount_points_in(directory):
    """Deepest first, as they must be unmounted."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if inside(point, directory):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def loop_devices_in(directory):
    devices = []
    for name in os.listdir("/sys/block"):
        try:
            with open(f"/sys/block/{name}/loop/backing_file") as f:
                backing = f.read().strip()
        except OSError:
            continue
        if inside(backing.replace(" (deleted)", ""), directory):
            devices.append("/dev/" + name)
    return devices


def remove_large_files(directory):
    """Files of LARGE bytes or more, and filesystem images, on the
    directory's own filesystem: a mount that is still there is not walked."""
    device = os.stat(directory).st_dev
    removed = 0
    for top, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if os.lstat(os.path.join(top, d)).st_dev == device]
        for name in files:
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
                if st.st_dev == device and (st.st_size >= LARGE or name.endswith(".img")):
                    os.remove(path)
                    removed += 1
            except OSError:
                pass
    return removed


def clear(directory):
    """Everything a run that is gone left in its directory."""
    for pid in processes_in(directory):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for point in mount_points_in(directory):
        if subprocess.run(["umount", point], capture_output=True).returncode:
            subprocess.run(["umount", "-l", point], capture_output=True)
    for device in loop_devices_in(directory):
        subprocess.run(["losetup", "-d", device], capture_output=True)
    return remove_large_files(directory)


def clear_gone_runs(root):
    """Clears the directories under root (and one level further, where
    xdist workers keep theirs) of runs that are gone; their names."""
    cleared = []
    for top in [root] + [os.path.join(root, d) for d in sorted(os.listdir(root))]:
        if not os.path.isdir(top):
            continue
        for directory in [top] + [os.path.join(top, d) for d in os.listdir(top)]:
            if os.path.exists(os.path.join(directory, MARK)) and not owner_alive(directory):
                if claim(directory):
                    clear(directory)
                    os.remove(os.path.join(directory, MARK) + ".clearing")
                    cleared.append(directory)
    return cleared


def claim(directory):
    """Only one of the runs (or xdist workers) that start at once clears a
    directory: the one whose rename of the mark succeeds."""
    mark_path = os.path.join(directory, MARK)
    try:
        os.rename(mark_path, mark_path + ".clearing")
    except FileNotFoundError:
        return False
    return True
