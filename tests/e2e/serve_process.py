"""A running lanvex-serve for the end-to-end tests: a thread collects its standard output line
by line, a test waits for a line with a deadline, and a stop never leaves the process behind."""

import signal
import subprocess
import threading
import time

WAIT = 10.0  # seconds a start, a wait for a line or a stop may take


class ServeProcess:
    def __init__(self, command, preexec_fn=None):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=preexec_fn)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def snapshot(self):
        with self.cond:
            return list(self.lines)

    def wait_line(self, pred, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("no such line; got %r" % self.lines)
                self.cond.wait(left)

    def alive(self):
        return self.proc.poll() is None

    def end(self, sig=signal.SIGTERM):
        """Sends SIG unless it has exited, waits (killing it after WAIT); returns its exit
        status and standard error."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(WAIT)
            self.proc.stdout.close()
            err = self.proc.stderr.read()
            self.proc.stderr.close()
        return self.proc.returncode, err
