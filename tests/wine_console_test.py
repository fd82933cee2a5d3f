#!/usr/bin/env python3
"""Runs a Windows build of the program at a console, as a person meets it:
started by Wine on a pseudo-terminal, whose window Wine's console takes over,
with keys typed into it and the screen read back through a terminal emulator
(Debian's python3-pyte): Wine's console redraws the screen with cursor and
erase sequences, one character at a time, so the raw bytes are not the text.

    CONFRONTO_COMMAND="LOADER PROGRAM.exe" tests/wine_console_test.py

tests/wine_test.sh sets CONFRONTO_COMMAND and the Wine prefix. Every wait is
on what the screen shows, and gives up only after two minutes in which
neither the screen changed nor the program's Wine processes got any
processor time to speak of: on a busy machine, or in an emulated guest sharing one, Wine may
take several minutes to start or end a program. The one timed check is
that the pause still waits two seconds after it appeared. Prints each
screen as it was read back."""

import fcntl
import os
import select
import struct
import sys
import termios
import time

import pyte

COLUMNS, ROWS = 160, 25  # wide enough for the error line on one row
STALL = 120  # seconds without progress; only a failing run waits this long
# Processor time that the program's Wine processes use in STALL seconds when
# they wait for nothing is far less; starting or ending a program takes far
# more.
PROGRESS = 0.5  # seconds

BANNER = "Programma che effettua un confronto tra date."
FIRST_PROMPT = "Dai la prima data:  "
SECOND_PROMPT = "Dai la seconda data:  "
RESULT = "Le due date proposte differiscono per giorni:  "
UNREAD_MONTH = ("Errore: non riesco a leggere il mese della prima data. Scrivi tre numeri"
                " interi separati da spazi, giorno mese anno, per esempio: 15 3 1970")


class Failure(Exception):
    pass


def wine_processor_ticks():
    """Processor time used so far by each of this prefix's Wine processes
    (they carry WINEPREFIX), by process id."""
    prefix = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode()
    ticks = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if prefix not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat", "rb") as stat:
                # utime and stime, the 14th and 15th fields, after the name
                fields = stat.read().rsplit(b")", 1)[1].split()
            ticks[entry] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):  # ended meanwhile
            continue
    return ticks


def processor_seconds_since(before, after, earlier):
    """What the processes used between the two readings, leaving out those
    in `earlier`; one that ended meanwhile counts for nothing, one that
    started for all it used."""
    used = sum(ticks - before.get(pid, 0) for pid, ticks in after.items() if pid not in earlier)
    return used / os.sysconf("SC_CLK_TCK")


class Console:
    """The program on a terminal of its own, as its controlling terminal."""

    def __init__(self, *arguments):
        command = os.environ["CONFRONTO_COMMAND"].split() + list(arguments)
        # Wine's server and services, which keep a little busy even when
        # nothing happens, are not the program's progress.
        self.earlier = set(wine_processor_ticks())
        self.master, slave = os.openpty()
        # The size is the terminal's before Wine's console asks for it.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.login_tty(slave)
                os.execvp(command[0], command)
            finally:
                os._exit(127)
        os.close(slave)
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.status = None
        self.bytes_read = 0

    def lines(self):
        """The screen's rows, without trailing blanks, up to the last one written."""
        rows = [row.rstrip() for row in self.screen.display]
        while rows and not rows[-1]:
            rows.pop()
        return rows

    def shown(self):
        return "\n".join(self.lines())

    def read(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                data = os.read(self.master, 65536)
                self.bytes_read += len(data)
                self.stream.feed(data)
            except OSError:  # every process has let the terminal go
                time.sleep(seconds)

    def ended(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status is not None

    def wait_for(self, condition, what):
        started = time.monotonic()
        since, bytes_then, ticks_then = started, self.bytes_read, wine_processor_ticks()
        while not condition():
            if time.monotonic() - started > 10 * STALL:
                raise Failure(f"no {what} after {time.monotonic() - started:.0f} s, though the program's"
                              f" Wine processes kept busy; the screen:\n{self.shown()}")
            if time.monotonic() - since > STALL:
                ticks_now = wine_processor_ticks()
                used = processor_seconds_since(ticks_then, ticks_now, self.earlier)
                if self.bytes_read == bytes_then and used < PROGRESS:
                    raise Failure(f"no {what} after {time.monotonic() - started:.0f} s, the last {STALL} s"
                                  f" with nothing new on the screen and {used:.2f} s of processor time"
                                  f" for the program's Wine processes; the screen:\n{self.shown()}")
                since, bytes_then, ticks_then = time.monotonic(), self.bytes_read, ticks_now
            self.read(0.05)

    def taken_over(self):
        # Wine's console puts the terminal in raw mode (no echo, no line
        # editing) when the program first waits for a key, a little after
        # the prompt appears. Keys typed before that would be echoed by the
        # terminal itself as well as by the console: wait for it.
        return not termios.tcgetattr(self.master)[3] & termios.ECHO

    def type(self, keys):
        self.wait_for(self.taken_over, "console in charge of the terminal")
        os.write(self.master, keys.encode())

    def wait_for_end(self):
        self.wait_for(self.ended, "end of the program")
        return self.status

    def close(self):
        if not self.ended():
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.master)


def expect(condition, message, console):
    if not condition:
        raise Failure(f"{message}; the screen:\n{console.shown()}")


def starts_with_lines(console, expected):
    return console.lines()[:len(expected)] == expected


def expect_pause_then_key(console, lines_before_pause, status):
    """The interpreter's PAUSE text follows the program's own lines, the
    program still waits two seconds later, and one key ends it."""
    count = len(lines_before_pause)
    console.wait_for(lambda: starts_with_lines(console, lines_before_pause)
                     and len(console.lines()) > count, "pause text after the program's lines")
    time.sleep(2)
    console.read(0)
    expect(not console.ended(), "the program did not wait for a key", console)
    pause_text = console.lines()[count]
    expect(len(console.lines()) == count + 1 and "Dai la" not in pause_text,
           f"unexpected text after the program's lines: {pause_text!r}", console)
    console.type("x")  # no Enter
    ended_with = console.wait_for_end()
    expect(ended_with == status, f"the exit status is {ended_with}, not {status}", console)


def one_date_per_line(console):
    console.wait_for(lambda: console.shown() == BANNER + "\n" + FIRST_PROMPT.rstrip(), "first prompt")
    console.type("1 1 1970\r")
    console.wait_for(lambda: starts_with_lines(
        console, [BANNER, FIRST_PROMPT + "1 1 1970", SECOND_PROMPT.rstrip()]), "second prompt")
    console.type("1 3 1970\r")
    expect_pause_then_key(console, [BANNER, FIRST_PROMPT + "1 1 1970",
                                    SECOND_PROMPT + "1 3 1970", RESULT + "59"], 0)


def six_numbers_on_one_line(console):
    console.wait_for(lambda: FIRST_PROMPT.rstrip() in console.shown(), "first prompt")
    console.type("1 1 1970 1 3 1970\r")
    expect_pause_then_key(console, [BANNER, FIRST_PROMPT + "1 1 1970 1 3 1970",
                                    SECOND_PROMPT + RESULT + "59"], 0)


def slashes(console):
    console.wait_for(lambda: FIRST_PROMPT.rstrip() in console.shown(), "first prompt")
    console.type("15/03/1970\r")
    expect_pause_then_key(console, [BANNER, FIRST_PROMPT + "15/03/1970", UNREAD_MONTH], 1)


def usage(console):
    ended_with = console.wait_for_end()
    console.read(0.5)
    expect(ended_with == 0, f"the exit status is {ended_with}, not 0", console)
    expect(console.lines()[:1] == ["Uso: confronto_date [opzione]"], "no usage", console)
    expect("--version" in console.shown() and FIRST_PROMPT not in console.shown(),
           "not the usage alone", console)


CASES = [
    ("one date per line", one_date_per_line, []),
    ("all six numbers on one line", six_numbers_on_one_line, []),
    ("15/03/1970", slashes, []),
    ("/?", usage, ["/?"]),
]


def main():
    failed = 0
    for name, case, arguments in CASES:
        console = Console(*arguments)
        try:
            case(console)
            print(f"ok: {name}; the screen:")
            print("\n".join("    " + line for line in console.lines()))
        except Failure as failure:
            failed += 1
            print(f"FAIL: {name}: {failure}", file=sys.stderr)
        finally:
            console.close()
    print(f"console: {len(CASES) - failed} of {len(CASES)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
