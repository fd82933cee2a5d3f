// The page is the program's console. What the program writes goes on the
// screen; each line the person sends waits, as bytes, until the program reads
// it, so that nothing typed before the program asks is lost; the pause ends
// at one key, or at a tap or a click anywhere on the page.
"use strict";
(() => {
  // Where no script runs, or the browser has no WebAssembly, the page says
  // so in one sentence, which is in the page until the script finds all it
  // needs.
  const unsupported = document.getElementById("unsupported");
  if (typeof WebAssembly !== "object") {
    unsupported.textContent =
      "Questo browser non può eseguire il programma perché non ha WebAssembly (o lo tiene spento, " +
      "come la modalità di isolamento di iPhone e iPad): apri la pagina con un altro browser.";
    return;
  }
  unsupported.remove();
  document.querySelector(".console").hidden = false;
  const screen = document.getElementById("screen");
  const line = document.getElementById("line");
  const typing = document.getElementById("typing");
  const ended = document.getElementById("ended");
  const restart = document.getElementById("restart");
  const errorScreen = 2;
  // Keys that change what another key types, and type nothing themselves
  // (Firefox before 118 names the Windows key "OS").
  const modifiers = ["Alt", "AltGraph", "CapsLock", "Control", "Fn", "Meta", "NumLock", "OS", "Shift"];

  let sent = new Uint8Array(0);
  let decoders = [];
  let lineArrived = null; // wakes a read waiting for the next line
  let keyPressed = null; // ends the pause while it waits
  let scrollPending = false;

  // Keeps the field in sight, once a frame: scrolling at each write would
  // make the browser lay the page out again before the text is even shown.
  // (Scrolled by the least, as scrollIntoView's "nearest" does, which Safari
  // takes only from 14 on.)
  function keepFieldInSight() {
    if (!scrollPending && !line.hidden) {
      scrollPending = true;
      requestAnimationFrame(() => {
        scrollPending = false;
        const box = typing.getBoundingClientRect();
        if (box.bottom > window.innerHeight) {
          typing.scrollIntoView(false);
        } else if (box.top < 0) {
          typing.scrollIntoView(true);
        }
      });
    }
  }

  function show(text, kind) {
    const last = screen.lastElementChild;
    if (last !== null && last.className === kind) {
      last.append(text);
    } else {
      const span = document.createElement("span");
      span.className = kind;
      span.textContent = text;
      screen.append(span);
    }
    keepFieldInSight();
  }

  const terminal = {
    write(screenNumber, bytes) {
      const text = decoders[screenNumber].decode(bytes, { stream: true });
      show(text, screenNumber === errorScreen ? "error" : "output");
    },
    async read(size) {
      while (sent.length === 0) {
        await new Promise((resolve) => {
          lineArrived = resolve;
        });
      }
      const bytes = sent.slice(0, size);
      sent = sent.slice(bytes.length);
      return bytes;
    },
    waitForKey() {
      return new Promise((resolve) => {
        keyPressed = resolve;
      });
    },
  };

  function send(text) {
    const bytes = new TextEncoder().encode(text);
    const joined = new Uint8Array(sent.length + bytes.length);
    joined.set(sent);
    joined.set(bytes, sent.length);
    sent = joined;
    if (lineArrived !== null) {
      const wake = lineArrived;
      lineArrived = null;
      wake();
    }
  }

  function endPause(event) {
    if (keyPressed === null) {
      return false;
    }
    event.preventDefault();
    typing.value = "";
    const resume = keyPressed;
    keyPressed = null;
    resume();
    return true;
  }

  // Phone keyboards often give no usable key for Enter: a line is taken when
  // the field's form is submitted, whatever key or button did it.
  line.addEventListener("submit", (event) => {
    event.preventDefault();
    if (endPause(event)) {
      return;
    }
    const text = typing.value;
    typing.value = "";
    show(text + "\n", "typed");
    send(text + "\n");
    typing.focus();
  });
  document.addEventListener("keydown", (event) => {
    if (!modifiers.includes(event.key)) {
      endPause(event);
    }
  });
  // A phone's keyboard may send no key events at all, only the text.
  typing.addEventListener("input", endPause);
  // A tap or a click: pointer events, or where there are none (Safari
  // before 13) the mouse's and the touch screen's own.
  if (typeof window.PointerEvent === "function") {
    document.addEventListener("pointerdown", endPause);
  } else {
    document.addEventListener("mousedown", endPause);
    document.addEventListener("touchstart", endPause, { passive: false });
  }
  document.querySelector(".console").addEventListener("click", () => {
    if (!line.hidden) {
      typing.focus();
    }
  });

  function finish(status) {
    line.hidden = true;
    ended.textContent =
      status === 0
        ? "Il programma è terminato."
        : `Il programma è terminato con un errore (stato di uscita ${status}).`;
    restart.hidden = false;
    restart.focus();
  }

  // Whatever stops the program, or keeps it from starting (a host's policy
  // that refuses WebAssembly, memory the browser will not give, a trap), the
  // page says so in Italian, the browser's own words after, and Ricomincia
  // starts again from a new instance of the module: the old one's state is
  // no longer known.
  const failure = (sentence) => (error) => {
    line.hidden = true;
    program = null;
    // (WebKit ends some of its messages with a line break.)
    ended.textContent = `${sentence} (${String(error).trim()}). Ricomincia per riprovare.`;
    restart.hidden = false;
    restart.focus();
  };
  const stopped = failure("Il programma si è fermato per un errore del browser");
  const notStarted = failure("Il browser non ha potuto avviare il programma");

  // The program is the module's exports. Its imports are the terminal's
  // three calls and WASI's exit; the two calls that wait do so with
  // Asyncify: the call unwinds the program's stack into the module's room
  // for it (asyncify_data, console/platform_web.cpp) and returns, and once
  // what it waits for has come, main is called again, rewinds to where it
  // was, and the call returns what came.
  let program = null;
  let saved = 0; // the room for the stack, while main is unwound
  let waitingFor = null;
  let came;
  const normal = 0;
  const unwinding = 1;
  const rewinding = 2;
  const memory = () => new Uint8Array(program.memory.buffer);

  function waits(begin, end) {
    return (...args) => {
      if (program.asyncify_get_state() === rewinding) {
        program.asyncify_stop_rewind();
        return end(came, ...args);
      }
      waitingFor = begin(...args);
      saved = program.asyncify_data();
      program.asyncify_start_unwind(saved);
      return 0;
    };
  }

  const imports = {
    page: {
      write: (screenNumber, text, size) => terminal.write(screenNumber, memory().subarray(text, text + size)),
      read: waits(
        (buffer, size) => terminal.read(size),
        (bytes, buffer) => {
          memory().set(bytes, buffer);
          return bytes.length;
        },
      ),
      wait_for_key: waits(() => terminal.waitForKey(), () => undefined),
    },
    // The C library's exit, which the program reaches only when a check of
    // the C++ library's fails (it ends by returning from main): a fault.
    wasi_snapshot_preview1: {
      proc_exit: (status) => {
        throw new Error(`exit(${status})`);
      },
    },
  };

  // main, called again after each wait, to its exit status.
  async function runMain() {
    let status = program.main(0, 0);
    while (program.asyncify_get_state() === unwinding) {
      program.asyncify_stop_unwind();
      came = await waitingFor;
      program.asyncify_start_rewind(saved);
      status = program.main(0, 0);
    }
    // Anything else means a function that was on the stack at a wait was
    // not made to unwind and rewind: the program did not run as written.
    if (program.asyncify_get_state() !== normal) {
      throw new Error(`Asyncify è rimasto nello stato ${program.asyncify_get_state()}`);
    }
    return status;
  }

  // The program runs until it first waits, which writes its first prompt;
  // the field takes the focus after that, so that the prompt is not held
  // back by the layout that focusing needs.
  function start() {
    decoders = [null, new TextDecoder(), new TextDecoder()];
    line.hidden = false;
    runMain().then(finish, stopped);
    typing.focus();
  }

  restart.addEventListener("click", () => {
    screen.textContent = "";
    ended.textContent = "";
    restart.hidden = true;
    sent = new Uint8Array(0);
    lineArrived = null;
    keyPressed = null;
    if (program === null) {
      load();
    } else {
      start();
    }
  });

  // The module comes with the page, as base64 (decoded by the browser's own
  // call where it has one), and is compiled from its bytes without holding
  // up the page: browsers may refuse to compile a module of this size on the
  // page's own thread at once (Chromium before 114 does).
  const moduleBase64 = "@MODULE_BASE64@";
  let moduleBytes;
  if (typeof Uint8Array.fromBase64 === "function") {
    moduleBytes = Uint8Array.fromBase64(moduleBase64);
  } else {
    const moduleText = atob(moduleBase64);
    moduleBytes = new Uint8Array(moduleText.length);
    for (let i = 0; i < moduleText.length; ++i) {
      moduleBytes[i] = moduleText.charCodeAt(i);
    }
  }
  // The module compiled once, then instantiated anew after a failure.
  let compiledModule = null;
  function load() {
    const instantiated =
      compiledModule === null
        ? WebAssembly.instantiate(moduleBytes, imports)
        : WebAssembly.instantiate(compiledModule, imports).then((instance) => ({ module: compiledModule, instance }));
    instantiated
      .then((compiled) => {
        compiledModule = compiled.module;
        program = compiled.instance.exports;
        program._initialize();
        start();
      })
      .catch(notStarted);
  }
  load();

  // Published as a site (the page that names its manifest), it keeps its
  // files for use with no connection. Opened from disk there is nothing to
  // keep, and a browser may have no service workers at all: it then works
  // as it is, online (some name the property and leave it undefined).
  if (/^https?:$/.test(location.protocol) && "serviceWorker" in navigator && navigator.serviceWorker &&
      document.querySelector('link[rel="manifest"]') !== null) {
    window.addEventListener("load", () => {
      navigator.serviceWorker.register("sw.js").catch(() => {});
      keepStorage();
    });
  }

  // The files kept for use with no connection are the browser's to evict
  // when it runs short of space, unless the site's storage is to be kept:
  // asked for by the installed app, where the icon promises to work offline
  // and where Chromium grants it (in a tab it mostly refuses, and Firefox
  // asks the person). The answer changes nothing on the page, and a browser
  // that refuses, or has no such call, runs the page all the same.
  function keepStorage() {
    const installed = window.matchMedia("(display-mode: standalone)").matches || navigator.standalone === true;
    if (installed && navigator.storage && typeof navigator.storage.persist === "function") {
      navigator.storage.persist().catch(() => {});
    }
  }
})();
