"""Copies one source with one tool, in a child that may carry the limits a
user's process may have, under the fault interposer (which counts what
file_copy asks of the kernel).

Argument: a JSON object with
  tool          "file_copy" (default), "cp" or "shutil"
  src, dst      paths
  src_kind      "path" (default); "memfd": a memfd_create file with the
                content and holes of src; "deleted": src, opened, then unlinked
  src_flags     os.O_* names added to O_RDONLY (file_copy only)
  dst_flags     os.O_* names added to O_WRONLY | O_CREAT | O_TRUNC (file_copy only)
  fsize_limit   RLIMIT_FSIZE for this process and what it runs; SIGXFSZ ignored
  seccomp       an error number that a seccomp filter answers copy_file_range with
  src_map       false: do not ask the source for its data map (its seeks may
                answer EINTR for ever, which Python retries)
  cp_timeout    seconds cp may take (default 120)
Prints one JSON object: the outcome, the source's data map as its descriptor
reports it (null where it reports none), and file_copy's system calls.
"""

import ctypes
import json
import os
import resource
import shutil
import signal
import subprocess
import sys

from tests.helpers.fsutil import fd_data_map

SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_ACT_ERRNO = 0x00050000


def flags(names):
    value = 0
    for name in names:
        value |= getattr(os, name)
    return value


def refuse_copy_file_range(number):
    """A seccomp filter, as container runtimes install them."""
    seccomp = ctypes.CDLL("libseccomp.so.2")
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_rule_add.argtypes = [
        ctypes.c_void_p,
        ctypes.c_uint32,
        ctypes.c_int,
        ctypes.c_uint,
    ]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    # This architecture's number, as libseccomp knows it.
    syscall = seccomp.seccomp_syscall_resolve_name(b"copy_file_range")
    context = seccomp.seccomp_init(SCMP_ACT_ALLOW)
    if seccomp.seccomp_rule_add(context, SCMP_ACT_ERRNO | number, syscall, 0):
        raise RuntimeError("seccomp_rule_add failed")
    if seccomp.seccomp_load(context):
        raise RuntimeError("seccomp_load failed")


def data_map(fd):
    """The data ranges as the descriptor reports them; None where it cannot."""
    try:
        return fd_data_map(fd)
    except OSError:
        return None


def memfd_create(name):
    if hasattr(os, "memfd_create"):  # 3.8 and newer
        return os.memfd_create(name)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.memfd_create(name.encode(), 0)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "memfd_create")
    return fd


def open_source(job):
    kind = job.get("src_kind", "path")
    if kind == "memfd":
        fd = memfd_create("src")
        with open(job["src"], "rb") as f:
            size = os.fstat(f.fileno()).st_size
            for start, end in data_map(f.fileno()):
                os.pwrite(fd, os.pread(f.fileno(), end - start, start), start)
        os.ftruncate(fd, size)
        return fd
    fd = os.open(job["src"], os.O_RDONLY | flags(job.get("src_flags", [])))
    if kind == "deleted":
        os.unlink(job["src"])
    return fd


def copy(job, src):
    tool, dst = job.get("tool", "file_copy"), job["dst"]
    path = f"/proc/self/fd/{src}"  # the very file, memfd or deleted alike
    if tool == "cp":
        done = subprocess.run(
            ["cp", path, dst],
            pass_fds=(src,),
            capture_output=True,
            text=True,
            timeout=job.get("cp_timeout", 120),
            restore_signals=False,
        )
        if done.returncode:
            return {"exception": "cp", "message": done.stderr.strip()}
        return {"result": os.path.getsize(dst)}
    if tool == "shutil":
        shutil.copyfile(path, dst)
        return {"result": os.path.getsize(dst)}
    import extentcopy

    fd = os.open(
        dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | flags(job.get("dst_flags", [])), 0o644
    )
    try:
        return {"result": extentcopy.file_copy(src, fd)}
    finally:
        os.close(fd)


def main():
    job = json.loads(sys.argv[1])
    if job.get("fsize_limit"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of a kill
        resource.setrlimit(resource.RLIMIT_FSIZE, (job["fsize_limit"],) * 2)
    src = open_source(job)
    outcome = {
        "src_map": data_map(src) if job.get("src_map", True) else None,
        "src_size": os.fstat(src).st_size,
    }
    if job.get("seccomp"):
        refuse_copy_file_range(job["seccomp"])
    try:
        outcome.update(copy(job, src))
    except OSError as error:
        outcome.update(exception=type(error).__name__, errno=error.errno)
    except subprocess.TimeoutExpired:
        outcome.update(exception="timeout")
    fault = ctypes.CDLL(None)
    ops = ("copy_file_range", "sendfile", "read")
    outcome["calls"] = {op: fault.fault_calls(op.encode()) for op in ops}
    outcome["failed_calls"] = {
        op: sum(fault.fault_real_errors(op.encode(), n) for n in range(1, 160)) for op in ops
    }
    # Bytes the transfers moved: only the data, where the holes were kept.
    outcome["moved"] = sum(
        fault.fault_bytes(op.encode()) for op in ("copy_file_range", "sendfile", "write")
    )
    print(json.dumps(outcome))


if __name__ == "__main__":
    main()
