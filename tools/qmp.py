"""A small client of QEMU's machine protocol (QMP) on a Unix socket: the
boot runner's (tools/boot_sample_run.py) and the boot tests'
(tests/boot/run_boot.py) way to read a machine's text screen and registers
and to stop it."""

import json
import socket
import time


class Qmp:
    def __init__(self, path, deadline):
        """Connects to the monitor at path, trying again until deadline (a
        time.monotonic() value; one already past means one try) while the
        socket is not there or not listening yet."""
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            while True:
                try:
                    self.sock.connect(path)
                    break
                except (FileNotFoundError, ConnectionRefusedError):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)
            self.file = self.sock.makefile("rw")
            self.file.readline()  # greeting
            self.call("qmp_capabilities")
        except BaseException:
            self.close()
            raise

    def call(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("QMP closed")
            reply = json.loads(line)
            if "event" in reply:
                continue
            if "error" in reply:
                raise RuntimeError(reply["error"])
            return reply.get("return")

    def screen(self, scratch):
        """The 80x25 text screen's lines, through the file scratch."""
        self.call("pmemsave", val=0xb8000, size=80 * 25 * 2, filename=scratch)
        with open(scratch, "rb") as f:
            cells = f.read()
        rows = []
        for r in range(25):
            row = cells[r * 160:(r + 1) * 160:2]
            rows.append(bytes(c if 0x20 <= c < 0x7f else 0x20 for c in row).decode().rstrip())
        return "\n".join(rows)

    def registers(self):
        return self.call("human-monitor-command", **{"command-line": "info registers"})

    def close(self):
        for end in (getattr(self, "file", None), self.sock):
            try:
                if end:
                    end.close()
            except OSError:
                pass
