"""A child interpreter kept waiting under the fault interposer, which forks
a fresh process for each run of one of the tests' child scripts.

Starting an interpreter and importing ctypes takes most of a fault test's
time (70 ms on CPython, 240 ms on PyPy without its JIT, seconds under
qemu-user); a fork takes about a millisecond. The fork sets its schedule,
then runs the script as its main module, which imports the modules under
test: their load is counted and can be faulted as in a fresh process. It
exits as one does, through the interpreter's finalization.

    python fork_server.py    # the server; ForkServer starts it

Protocol, one JSON line each way: the test writes {"script", "argument",
"schedule", "out", "err"}; the server forks, the fork runs the script with
the one argument, its standard output and error in the files `out` and
`err`, and the server answers {"status": exit code, or minus the signal
that ended it}.
"""

import ctypes
import json
import os
import runpy
import select
import shutil
import signal
import subprocess
import sys
import tempfile


class Done:
    """What subprocess.run returns, as much of it as the tests read."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


class ForkServer:
    def __init__(self, command, env):
        self.command, self.env = command, env
        self.process = None
        self.directory = tempfile.mkdtemp(prefix="fork-server-")

    def _start(self):
        self.process = subprocess.Popen(
            self.command,
            env=self.env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )

    def run(self, script, argument, schedule, timeout):
        if self.process is None or self.process.poll() is not None:
            self._start()
        out, err = (os.path.join(self.directory, name) for name in ("out", "err"))
        request = {
            "script": script,
            "argument": argument,
            "schedule": schedule,
            "out": out,
            "err": err,
        }
        self.process.stdin.write(json.dumps(request).encode() + b"\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            self.stop()
            raise subprocess.TimeoutExpired(self.command, timeout)
        line = self.process.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("the fork server ended: " + " ".join(self.command))
        status = json.loads(line)["status"]
        with open(out) as stdout, open(err) as stderr:
            return Done(status, stdout.read(), stderr.read())

    def stop(self):
        """Ends the server; the next run starts another."""
        if self.process is None:
            return
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


def exit_code(status):
    """os.waitstatus_to_exitcode, which came with 3.9."""
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def serve():
    """The server's side: forks for each request read from standard input."""
    requests = os.fdopen(os.dup(0), "rb")
    answers = os.fdopen(os.dup(1), "wb")
    for line in requests:
        request = json.loads(line)
        pid = os.fork()
        if pid == 0:
            requests.close()
            answers.close()
            _become_child(request)
        _, status = os.waitpid(pid, 0)
        answers.write(json.dumps({"status": exit_code(status)}).encode() + b"\n")
        answers.flush()


def _become_child(request):
    """Standard input from /dev/null, output and error to the request's files,
    as a fresh child would have them; the schedule; then the script, and a
    normal exit."""
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    for fd, path in ((1, request["out"]), (2, request["err"])):
        opened = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(opened, fd)
        os.close(opened)
    fault = ctypes.CDLL(None)
    fault.fault_schedule.argtypes = (ctypes.c_char_p,)
    fault.fault_schedule(request["schedule"].encode())
    script = request["script"]
    sys.argv = [script, request["argument"]]
    sys.path[0] = os.path.dirname(script)
    runpy.run_path(script, run_name="__main__")
    raise SystemExit(0)


if __name__ == "__main__":
    # What the scripts import first, imported once here.
    import hashlib  # noqa: F401
    import threading  # noqa: F401
    import time  # noqa: F401

    serve()
