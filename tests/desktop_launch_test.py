#!/usr/bin/python3
"""Starts the program from its desktop entry as a Linux desktop does, and
holds its dialogue in the terminal that opens:
    tests/desktop_launch_test.py path/to/ID.desktop
GLib's launcher (`gio launch`, as GNOME and the desktops built on GLib start
an entry) opens an entry with Terminal=true in the first terminal emulator of
its list that it finds on PATH, gnome-terminal first. This test puts a
terminal of its own there under that name: this same file, which runs what it
is given on a pseudo-terminal, reads the screen, types the two dates, waits
for the pause (its prompt, and the terminal's echo off), presses a key and
writes down what it saw. No display is
needed. Every wait has a deadline that only a failing run reaches. The test
takes in, as their reaper, the processes that the launcher leaves behind, so
that on giving up it stops only its own children, which it has not yet waited
for: their ids cannot have passed to another process."""

import ctypes
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

DEADLINE = 60  # seconds
DIALOGUE = [
    ("Dai la prima data:  ", b"1 1 1970\n"),
    ("Dai la seconda data:  ", b"1 3 1970\n"),
    ("Premere un tasto per continuare . . . ", b"x"),
]
# As the report reads it back, line ends as "\n".
EXPECTED = ("Programma che effettua un confronto tra date.\n"
            "Dai la prima data:  1 1 1970\n"
            "Dai la seconda data:  1 3 1970\n"
            "Le due date proposte differiscono per giorni:  59\n"
            "Premere un tasto per continuare . . . \n")


def terminal(command, report):
    """The terminal's side: the command on a pseudo-terminal, driven as a
    person would, and what the screen showed, then its status, in report."""
    pathlib.Path(report + ".started").touch()
    pid, master = os.forkpty()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    screen = b""
    deadline = time.monotonic() + DEADLINE

    def read_until(text):
        nonlocal screen
        while not screen.decode(errors="replace").endswith(text):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([master], [], [], left)[0]:
                return False
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program ended and the terminal closed
                return False
            if not chunk:
                return False
            screen += chunk
        return True

    def keys_unechoed():
        # The pause writes its prompt, then turns the terminal's echo off:
        # a key typed in between would be echoed, as a person's would.
        while termios.tcgetattr(master)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def ended():
        # The program's exit status, or None while it runs past the deadline.
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)

    outcome = "ok"
    for prompt, keys in DIALOGUE:
        if not read_until(prompt):
            outcome = f"no {prompt!r} on the screen within {DEADLINE} s"
            break
        if prompt == DIALOGUE[-1][0] and not keys_unechoed():
            outcome = f"the pause did not turn the echo off within {DEADLINE} s"
            break
        os.write(master, keys)
    if outcome == "ok":
        read_until("\0")  # the rest, to the end of the program
        status = ended()
        if status is None:
            outcome = f"the key was pressed, but the program had not ended {DEADLINE} s after its start"
    if outcome != "ok":
        os.kill(pid, 9)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    # Whole or not at all: the test reads it as soon as it is there.
    pathlib.Path(report + ".part").write_text(
        f"{outcome}\n{status}\n" + screen.decode(errors="replace"), encoding="utf-8")
    os.replace(report + ".part", report)


PR_SET_CHILD_SUBREAPER = 36


def become_reaper():
    """Orphans among this process's descendants (the terminal that the
    launcher starts and leaves, the program once its terminal is gone) become
    its children, rather than init's."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"FAIL: cannot take in the launched processes: {os.strerror(ctypes.get_errno())}")


def children():
    """The ids of this process's children, alive or not yet waited for: no
    other process can have them."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            # The parent's id is the second field after the command's ")".
            fields = (entry / "stat").read_text(encoding="utf-8").rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == os.getpid():
            found.append(int(entry.name))
    return found


def reap():
    """Waits for the children that have ended; True if none is left."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return True
        if pid == 0:
            return False


def stop_all():
    """Kills what is left of the launch: this process's children, then, as
    they become its children once their parent is gone, theirs, until none is
    left. Each id signalled is a child not yet waited for, so surely the one
    the launch started."""
    deadline = time.monotonic() + DEADLINE
    while not reap() and time.monotonic() < deadline:
        for pid in children():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def main(entry):
    gio = shutil.which("gio")
    if gio is None:
        sys.exit("FAIL: no gio (Debian package libglib2.0-bin)")
    with tempfile.TemporaryDirectory() as work:
        fake_terminal = pathlib.Path(work, "gnome-terminal")
        fake_terminal.symlink_to(pathlib.Path(__file__).resolve())
        report = pathlib.Path(work, "report")
        environment = dict(os.environ, PATH=f"{work}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                           CONFRONTO_TERMINAL_REPORT=str(report))
        # No display and no session bus: the launcher needs neither.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            environment.pop(name, None)
        become_reaper()
        try:
            subprocess.run([gio, "launch", entry], env=environment, check=True, timeout=DEADLINE,
                           stdin=subprocess.DEVNULL)
        except BaseException:
            stop_all()
            raise
        deadline = time.monotonic() + 2 * DEADLINE
        while not report.exists():
            if reap() and not report.exists():
                sys.exit(f"FAIL: {entry}: the launch ended with no report from the terminal" +
                         ("" if pathlib.Path(f"{report}.started").exists() else ": no terminal ran the program"))
            if time.monotonic() > deadline:
                stop_all()
                sys.exit(f"FAIL: {entry}: no report from the terminal within {2 * DEADLINE} s"
                         " (it and the program were stopped)")
            time.sleep(0.1)
        # The terminal ends once it has written its report.
        while not reap():
            if time.monotonic() > deadline:
                stop_all()
                sys.exit(f"FAIL: {entry}: the terminal did not end after its report (it was stopped)")
            time.sleep(0.1)
        outcome, status, screen = report.read_text(encoding="utf-8").split("\n", 2)
    if outcome != "ok" or status != "0" or screen != EXPECTED:
        sys.exit(f"FAIL: {entry}: {outcome}, exit status {status}, the screen: {screen!r}")
    print(f"ok: {entry} opens the program in a terminal: a whole dialogue, the pause, exit status 0")


if __name__ == "__main__":
    if pathlib.Path(sys.argv[0]).name == "gnome-terminal":
        # As GLib starts gnome-terminal: "gnome-terminal -- COMMAND...".
        arguments = sys.argv[1:]
        terminal(arguments[arguments.index("--") + 1:], os.environ["CONFRONTO_TERMINAL_REPORT"])
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        sys.exit(__doc__.split("\n")[1].strip())
