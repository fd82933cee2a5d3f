#!/usr/bin/python3
"""The page heard through a screen reader, as a blind person meets it:

    /usr/bin/python3 tests/web/screen_reader_test.py chromium|firefox PAGE.html

Debian's Orca reads the page in Debian's Chromium or Firefox ESR, on an X
display and a session bus of the test's own (it starts itself again under
xvfb-run and dbus-run-session), with speech-dispatcher and espeak-ng
speaking to ALSA's null device. Keys are real X key presses (xdotool). At
each step of a dialogue the test judges four things:
  delivered  what the browser sent through AT-SPI from the program's screen
             (a live region): the new text, and nothing written before it;
  heard      what Orca sent to speech-dispatcher: each new line once, none
             written before it again, no utterance led by the screen's name;
  typed      the field's text, through AT-SPI (keys Orca swallows in its
             browse mode never reach it);
  focus      the object with AT-SPI's focus: its role, and its name and
             description, which say which date the field asks for.
What Orca says is recorded at its calls to speech-dispatcher's client
library (python3-speechd), which this script wraps before it runs Orca:
the very text sent to the speech server, whatever Orca's own version
logs, and no speech server of the test's own in between.
WebKit is not tried: WebKitGTK's MiniBrowser gives AT-SPI no page here.
"""

import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

INNER = "CONFRONTO_SCREEN_READER_INNER"
# Generous bounds for a busy machine: each is a wait for an event or a
# condition, never a pause of fixed length.
START_TIMEOUT = 120
STEP_TIMEOUT = 60


def run_orca(record, args):
    """Orca itself, its calls to speech-dispatcher written to `record`."""
    import speechd

    def recorded(kind, method):
        def call(self, text, *rest, **options):
            with open(record, "a", encoding="utf-8") as out:
                out.write(json.dumps({"kind": kind, "text": text}) + "\n")
            return method(self, text, *rest, **options)

        return call

    speechd.SSIPClient.speak = recorded("speak", speechd.SSIPClient.speak)
    speechd.SSIPClient.char = recorded("char", speechd.SSIPClient.char)
    speechd.SSIPClient.key = recorded("key", speechd.SSIPClient.key)
    import runpy

    sys.argv = ["orca", *args]
    # Orca refuses to start beside another Orca of the same user (it looks
    # by name and user only): here only those on this test's own bus count,
    # so an Orca of another session or test on the machine is no obstacle.
    g = runpy.run_path("/usr/bin/orca", run_name="orca_launcher")
    others = g["main"].__globals__["otherOrcas"]
    bus = os.environ["DBUS_SESSION_BUS_ADDRESS"].encode()

    def on_this_bus(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                return b"DBUS_SESSION_BUS_ADDRESS=" + bus in environ.read().split(b"\0")
        except OSError:  # gone, or not ours to read
            return False

    g["main"].__globals__["otherOrcas"] = lambda: [pid for pid in others() if on_this_bus(pid)]
    sys.exit(g["main"]())


def outer():
    # An X display and a session bus of its own, both gone when it ends.
    env = dict(os.environ, **{INNER: "1"})
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    child = subprocess.Popen(command, env=env, start_new_session=True)

    def end(signum, frame):
        # A ^C or a SIGTERM: the whole session goes, each part cleaning up.
        # (CTest's timeout SIGKILLs the whole tree at once: no handler runs.)
        os.killpg(child.pid, signal.SIGTERM)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    sys.exit(child.wait())


class Processes:
    """Every process the test starts, each in its own group, ended at the end."""

    def __init__(self):
        self.started = []

    def start(self, name, command, env, log):
        out = open(log, "wb")
        process = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        self.started.append((name, process))
        return process

    def end(self):
        for name, process in reversed(self.started):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            try:  # what it left in its group
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def until(condition, timeout, what, pump=None):
    """Waits for condition() (pumping AT-SPI's events), at most timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"after {timeout} s still waiting for {what}")
        if pump is not None:
            pump()
        else:
            time.sleep(0.05)


def spoken(record_path, start):
    """Orca's utterances from line `start` of the record: SSML stripped."""
    with open(record_path, encoding="utf-8") as record:
        lines = record.read().splitlines()
    said = []
    for line in lines[start:]:
        entry = json.loads(line)
        text = html.unescape(re.sub(r"<[^>]*>", "", entry["text"]))
        said.append(" ".join(text.split()))
    return said, len(lines)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--orca":
        run_orca(sys.argv[2], sys.argv[3:])
        return
    if len(sys.argv) != 3 or sys.argv[1] not in ("chromium", "firefox"):
        print(__doc__.splitlines()[2].strip(), file=sys.stderr)
        sys.exit(2)
    if os.environ.get(INNER) != "1":
        outer()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    browser_name, page = sys.argv[1], os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="screen_reader_test-")
    processes = Processes()
    try:
        sys.exit(Session(browser_name, page, work, processes).run())
    finally:
        processes.end()
        if os.environ.get("CONFRONTO_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}", file=sys.stderr)


class Session:
    def __init__(self, browser_name, page, work, processes):
        self.browser_name = browser_name
        self.page = page
        self.work = work
        self.processes = processes
        self.record = os.path.join(work, "speech.jsonl")
        self.events = []

    def environment(self):
        w = self.work
        for sub in ("home", "run", "config", "data", "cache"):
            os.makedirs(os.path.join(w, sub), mode=0o700, exist_ok=True)
        env = dict(os.environ)
        env.pop(INNER, None)
        env.update({
            "HOME": os.path.join(w, "home"),
            "XDG_RUNTIME_DIR": os.path.join(w, "run"),
            "XDG_CONFIG_HOME": os.path.join(w, "config"),
            "XDG_DATA_HOME": os.path.join(w, "data"),
            "XDG_CACHE_HOME": os.path.join(w, "cache"),
            # Orca's own words in English; the page's are Italian.
            "LANG": "C.UTF-8",
            "LANGUAGE": "",
            "GNOME_ACCESSIBILITY": "1",
            "SPEECHD_ADDRESS": "unix_socket:" + os.path.join(w, "run", "speechd.sock"),
        })
        env.pop("NO_AT_BRIDGE", None)
        return env

    def log(self, name):
        return os.path.join(self.work, name + ".log")

    def start_speech(self, env):
        conf = os.path.join(self.work, "speechd")
        os.makedirs(os.path.join(conf, "modules"))
        shutil.copy("/etc/speech-dispatcher/modules/espeak-ng.conf", os.path.join(conf, "modules"))
        with open(os.path.join(conf, "speechd.conf"), "w", encoding="utf-8") as out:
            out.write('AudioOutputMethod "alsa"\nAudioALSADevice "null"\n'
                      'AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\n'
                      'DefaultModule espeak-ng\nDefaultLanguage "it"\n')
        socket = os.path.join(self.work, "run", "speechd.sock")
        self.processes.start("speech-dispatcher", [
            "speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", conf,
            "--communication-method", "unix_socket", "--socket-path", socket,
            "--log-dir", os.path.join(self.work, "speechd-log"),
            "--pid-file", os.path.join(self.work, "speechd.pid")], env, self.log("speech-dispatcher"))
        until(lambda: os.path.exists(socket), START_TIMEOUT, "speech-dispatcher's socket")

    def start_orca(self, env):
        prefs = os.path.join(self.work, "orca")
        os.makedirs(prefs)
        args = ["--user-prefs", prefs]
        if os.environ.get("CONFRONTO_ORCA_DEBUG"):
            args += ["--debug-file", os.path.join(self.work, "orca-debug.log")]
        open(self.record, "w").close()
        orca = self.processes.start("orca", [sys.executable, os.path.abspath(__file__), "--orca", self.record, *args],
                                    env, self.log("orca"))

        def started():
            if orca.poll() is not None:
                # Orca runs once for each user: another one stops it here.
                with open(self.log("orca"), encoding="utf-8", errors="replace") as log:
                    raise RuntimeError(f"Orca ended at its start: {log.read()}")
            return any("Screen reader on" in said for said in spoken(self.record, 0)[0])

        until(started, START_TIMEOUT, "Orca to say it is on")

    def start_browser(self, env):
        url = "about:blank"
        if self.browser_name == "chromium":
            command = ["chromium", "--user-data-dir=" + os.path.join(self.work, "profile"),
                       "--force-renderer-accessibility", "--no-first-run", "--no-default-browser-check",
                       "--disable-gpu", "--disable-quic", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync", "--password-store=basic",
                       "--test-type", "--window-position=0,0", "--window-size=1280,1024", url]
            if os.geteuid() == 0:  # Chromium refuses root without it
                command.insert(1, "--no-sandbox")
        else:
            profile = os.path.join(self.work, "profile")
            os.makedirs(profile)
            prefs = {
                "browser.shell.checkDefaultBrowser": False,
                "browser.startup.homepage_override.mstone": "ignore",
                "browser.aboutwelcome.enabled": False,
                "datareporting.policy.dataSubmissionEnabled": False,
                "datareporting.policy.firstRunURL": "",
                "toolkit.telemetry.reportingpolicy.firstRun": False,
                "browser.sessionstore.resume_from_crash": False,
                "app.update.disabledForTesting": True,
                "browser.tabs.warnOnClose": False,
                # No hidden "New Tab" loaded beside the page, which Orca follows.
                "browser.newtab.preload": False,
                "browser.newtabpage.enabled": False,
                "browser.startup.homepage": "about:blank",
            }
            with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as out:
                for key, value in prefs.items():
                    out.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
            command = ["firefox-esr", "--no-remote", "--new-instance", "--profile", profile,
                       "-width", "1280", "-height", "1024", url]
        self.processes.start(self.browser_name, command, env, self.log(self.browser_name))

    def run(self):
        env = self.environment()
        os.environ.update(env)
        self.start_speech(env)
        self.start_orca(env)
        import gi

        gi.require_version("Atspi", "2.0")
        import pyatspi
        from gi.repository import GLib

        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        GLib.timeout_add(50, lambda: True)  # wakes the pump to look again
        pyatspi.Registry.registerEventListener(
            self.on_event, "object:text-changed:insert", "object:state-changed:focused")
        self.start_browser(env)
        return Dialogue(self).run()

    def pump(self):
        self.context.iteration(True)

    def on_event(self, event):
        try:
            source = event.source
            if event.type.startswith("object:state-changed:focused"):
                if event.detail1 == 1:
                    self.events.append(("focus", source))
                return
            # What the live region itself is told of: text put in it, and
            # embedded objects (pieces of text of their own), read by their
            # text when judged (Firefox gives a new one its text after).
            if event.type.startswith("object:text-changed:insert") and self.is_log(source):
                parts = []
                if "\ufffc" in event.any_data:
                    hyper = source.queryHypertext()
                    for offset in range(event.detail1, event.detail1 + event.detail2):
                        index = hyper.getLinkIndex(offset)
                        parts.append(hyper.getLink(index).getObject(0) if index >= 0 else "")
                else:
                    parts.append(event.any_data)
                self.events.append(("delivered", parts))
        except Exception as error:  # an object gone meanwhile
            self.events.append(("error", repr(error)))

    def is_log(self, obj):
        # Firefox gives role="log" as a section with the ARIA role named.
        return obj.getRole() == self.pyatspi.ROLE_LOG or "xml-roles:log" in obj.getAttributes()


# The dialogue, step by step: the keys pressed (None: the page opening; a
# text is typed key by key), the new text the browser must deliver from the
# screen, what must be heard, each once (None: each key typed, echoed in
# order), the field's text after the step (None: not looked at), the
# focused object (its role, and words of its name and description), and
# what may be said again. Ricomincia empties the screen: what was on the
# old one is no longer "said before".
BANNER = "Programma che effettua un confronto tra date."
FIRST = "Dai la prima data:"
SECOND = "Dai la seconda data:"
PAUSE = "Premere un tasto per continuare . . ."
RESULT = "Le due date proposte differiscono per giorni: 59"
WRONG = ("Errore: non riesco a leggere il mese della prima data. Scrivi tre numeri interi separati da spazi, "
         "giorno mese anno, per esempio: 15 3 1970")
FIELD = "Risposta al programma"
ENTRY = "entry"
BUTTON = "push button"
STEPS = [
    ("the page opens", None, [BANNER, FIRST], [BANNER, FIRST, FIELD], "", (ENTRY, FIELD), []),
    ("the first date typed", "1 1 1970", [], None, "1 1 1970", (ENTRY, FIELD), []),
    ("Enter: the second prompt", "Return", ["1 1 1970", SECOND], [SECOND], "", (ENTRY, FIELD), []),
    # F6 to the browser's address bar, and back to the field.
    ("F6 away and back: the field says the date it asks for", "F6", [], [SECOND], "", (ENTRY, SECOND),
     [SECOND]),
    ("the second date typed", "1 3 1970", [], None, "1 3 1970", (ENTRY, FIELD), []),
    ("Enter: the result and the pause", "Return", ["1 3 1970", RESULT, PAUSE], [RESULT, PAUSE], "", (ENTRY, FIELD), []),
    ("a key ends the pause", "Return", [], ["Il programma è terminato.", "Ricomincia"], None, (BUTTON, "Ricomincia"), []),
    ("Ricomincia: the screen emptied, the first prompt, the field", "Return", [BANNER, FIRST], [BANNER, FIRST, FIELD],
     "", (ENTRY, FIELD), []),
    ("a first date that cannot be read typed", "15/03/1970", [], None, "15/03/1970", (ENTRY, FIELD), []),
    ("Enter: the error and the pause", "Return", ["15/03/1970", WRONG, PAUSE], [WRONG, PAUSE], "", (ENTRY, FIELD), []),
    ("a key ends the pause", "space", [], ["Il programma è terminato con un errore (stato di uscita 1).", "Ricomincia"],
     None, (BUTTON, "Ricomincia"), []),
    # Orca's "where am I" (the keypad's Enter) speaks the focused object as
    # Orca sees it, after whatever Orca still had to say: any late
    # utterance of the steps before falls in here and is judged.
    ("where am I: the focus as Orca sees it", "KP_Enter", [], ["Ricomincia"], None, (BUTTON, "Ricomincia"), []),
]
KEY_NAMES = {" ": "space", "/": "slash"}
KEYS = ("Return", "space", "KP_Enter", "F6")


def normal(text):
    return " ".join(text.split())


class Dialogue:
    def __init__(self, session):
        self.s = session
        self.read_to = 0
        self.said = []  # every screen line so far, for "nothing said again"
        self.failures = []
        self.window = None

    def wait(self, condition, what, timeout=STEP_TIMEOUT):
        return until(condition, timeout, what, pump=self.s.pump)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True, timeout=60).stdout

    def press(self, key):
        self.xdotool("key", "--clearmodifiers", key)

    def utterances(self):
        said, self.read_to = spoken(self.s.record, self.read_to)
        return said

    def focused(self):
        for kind, obj in reversed(self.s.events):
            if kind == "focus":
                return obj
        return None

    def describe(self, obj):
        try:
            return obj.getRoleName(), normal(f"{obj.name} {obj.description}")
        except Exception:
            return None, ""

    def find_page(self):
        desktop = self.s.pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            found = self.s.pyatspi.findDescendant(
                app, lambda o: o.getRole() == self.s.pyatspi.ROLE_DOCUMENT_WEB and o.name == "Confronto tra date")
            if found is not None:
                return found
        return None

    def in_page(self, obj):
        for _ in range(30):
            if obj is None:
                return False
            if obj == self.document:
                return True
            obj = obj.parent
        return False

    def field(self):
        return self.s.pyatspi.findDescendant(self.document, lambda o: o.getRole() == self.s.pyatspi.ROLE_ENTRY)

    def field_text(self):
        entry = self.field()
        if entry is None:
            return None
        text = entry.queryText()
        return text.getText(0, -1)

    def run(self):
        # The page opened as a person opens it, from the address bar of a
        # browser Orca already follows: the program writes its first lines as
        # soon as the page loads, and Orca drops what a window not yet
        # active sends (Firefox's, at its start).
        def window():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", self.s.browser_name],
                                   capture_output=True, text=True, timeout=60).stdout.split()
            return found[-1] if found else None

        log = []
        doing = "opening the page from the address bar"
        # A wait or a key press that fails outside a step's own checks still
        # ends with the table of the steps so far.
        try:
            self.window = self.wait(window, "the browser's window", START_TIMEOUT)
            self.xdotool("windowfocus", "--sync", self.window)
            self.wait(lambda: any("frame" in said for said in self.utterances()), "Orca to present the browser",
                      START_TIMEOUT)
            self.press("ctrl+l")
            self.xdotool("type", "--delay", "20", "file://" + self.s.page)
            self.utterances()
            for step in STEPS:
                doing = step[0]
                log.append(self.step(*step))
                if self.failures:  # the steps after it would only wait in vain
                    break
        except (TimeoutError, subprocess.SubprocessError) as error:
            log.append(f"FAIL {doing}: {error}")
            self.failures.append(f"{doing}: {error}")
        for entry in log:
            print(entry)
        if self.failures:
            print("\n".join(["FAILED:", *self.failures]))
            return 1
        print(f"{len(log)} passed, 0 failed")
        return 0

    def step(self, name, keys, delivered, heard, typed, focus, again):
        start_events = len(self.s.events)
        if keys is None:  # the address typed, Enter opens the page
            self.press("Return")
            self.document = self.wait(self.find_page, "the page in the accessibility tree", START_TIMEOUT)
        if name.startswith("Ricomincia"):
            self.said = []
        if keys is not None and keys not in KEYS:
            # Typed key by key, each once the field shows the one before.
            for count, character in enumerate(keys, start=1):
                self.press(KEY_NAMES.get(character, character))
                try:
                    self.wait(lambda: (self.field_text() or "") == keys[:count], f"{keys[:count]!r} in the field", 20)
                except TimeoutError:
                    break
        elif keys == "F6":
            # To the address bar, then back until the field has the focus:
            # Chromium's F6 goes on to its tab strip and then the page (Tab
            # stays among its bars); Firefox's F6 back gives the focus to the
            # document, not the field, and Tab goes on from the address bar.
            back = "F6" if self.s.browser_name == "chromium" else "Tab"
            for key in ["F6"] + [back] * 8:
                count = len(self.s.events)
                self.press(key)
                self.wait(lambda: any(kind == "focus" for kind, _ in self.s.events[count:]), f"a focus after {key}", 20)
                if self.describe(self.focused())[0] == ENTRY and self.in_page(self.focused()):
                    break
        elif keys is not None:
            self.press(keys)
        echo = [KEY_NAMES.get(c, c) for c in keys] if heard is None else None
        got = []

        def heard_all():
            got.extend(u for u in self.utterances() if u)
            if echo is not None:
                rest = iter(got)
                return all(any(u == e for u in rest) for e in echo)
            return all(normal(e) in " | ".join(got) for e in heard)

        problems = []
        # Chromium reports the page loaded only after the program's first
        # lines, and Orca, as it takes the page as loaded, drops the live
        # region's words not yet said: there the opening's lines may go
        # unheard (heard at most once; Ricomincia's step hears them).
        may_miss = keys is None and self.s.browser_name == "chromium"
        try:
            if may_miss:
                self.wait(lambda: normal(self.delivered(start_events)) == normal(" ".join(delivered))
                          and self.describe(self.focused())[0] == ENTRY, "the page's first lines and its field")
                try:
                    self.wait(heard_all, "the first lines heard", 10)
                except TimeoutError:
                    pass
            else:
                self.wait(heard_all, f"{heard if echo is None else echo} to be heard")
            if keys in ("Return", "KP_Enter", "space") and delivered:
                self.wait(lambda: normal(self.delivered(start_events)) == normal(" ".join(delivered)),
                          "the new text delivered", 10)
        except TimeoutError as error:
            problems.append(str(error))
        delivered_text = normal(self.delivered(start_events))
        want = normal(" ".join(delivered))
        if delivered_text != want:
            problems.append(f"delivered {delivered_text!r}, not {want!r}")
        for expected in heard or []:
            count = " | ".join(got).count(normal(expected))
            if count != 1 and not (may_miss and count == 0 and expected != FIELD):
                problems.append(f"{expected!r} heard {count} times")
        for earlier in self.said:
            for u in got:
                if earlier in u and earlier not in again:
                    problems.append(f"{earlier!r}, said before, heard again in {u!r}")
        for u in got:
            if self.log_name and u.startswith(self.log_name):
                problems.append(f"{u!r} begins with the screen's name")
        if typed is not None:
            text = self.field_text()
            if text != typed:
                problems.append(f"the field holds {text!r}, not {typed!r}")
        if focus is not None:
            role, words = self.describe(self.focused())
            if role != focus[0] or focus[1] not in words:
                problems.append(f"the focus is on {role} {words!r}, not {focus[0]} with {focus[1]!r}")
        self.said.extend(normal(line) for line in delivered if not re.fullmatch(r"[0-9 /]*", line))
        if problems:
            self.failures.append(f"{name}: " + "; ".join(problems))
        return f"{'FAIL' if problems else 'ok  '} {name}: heard {got}"

    def delivered(self, start):
        return "".join(part if isinstance(part, str) else expand(part, 0, -1)
                       for kind, parts in self.s.events[start:] if kind == "delivered" for part in parts)

    @property
    def log_name(self):
        log = self.s.pyatspi.findDescendant(self.document, self.s.is_log)
        return normal(log.name) if log is not None and log.name else ""


def expand(obj, start, end):
    """An object's text, its embedded objects' text put in their place."""
    try:
        text_iface = obj.queryText()
    except NotImplementedError:
        return ""
    text = text_iface.getText(start, end)
    if "\ufffc" not in text:
        return text
    hyper = obj.queryHypertext()
    out = []
    for offset, character in enumerate(text, start=start):
        if character == "\ufffc":
            index = hyper.getLinkIndex(offset)
            child = hyper.getLink(index).getObject(0) if index >= 0 else None
            out.append(expand(child, 0, -1) if child is not None else "")
        else:
            out.append(character)
    return "".join(out)


if __name__ == "__main__":
    main()
