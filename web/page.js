// The page is the program's console. What the program writes goes on the
// screen; each line the person sends waits, as bytes, until the program reads
// it, so that nothing typed before the program asks is lost; the pause ends
// at one key, or at a tap or a click anywhere on the page.
"use strict";
(() => {
  // Without a script or WebAssembly, the page's one sentence says so.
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

  // Keeps the field in sight, once a frame, by the least ("nearest" needs
  // Safari 14).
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

  // All the program writes until it waits is one new object: Chromium sends
  // only the new text, and Orca reads all of it (of two, only the last).
  let piece = null;
  let asking = null; // what the program asks, as it waits for a line
  function show(text, kind) {
    if (piece === null) {
      piece = document.createElement("span");
      piece.setAttribute("role", "paragraph");
      screen.append(piece);
    }
    const last = piece.lastElementChild;
    if (last !== null && last.className === kind) {
      last.append(text);
    } else {
      const span = document.createElement("span");
      span.className = kind;
      span.textContent = text;
      piece.append(span);
    }
    keepFieldInSight();
  }

  const terminal = {
    write(screenNumber, bytes) {
      const text = decoders[screenNumber].decode(bytes, { stream: true });
      show(text, screenNumber === errorScreen ? "error" : "output");
    },
    async read(size) {
      asking = piece === null ? asking : piece;
      piece = null;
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
      restart.hidden = true;
      // What the field is said to ask for, away and back: the pause's words,
      // not the last date's prompt.
      asking = piece === null ? asking : piece;
      piece = null;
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

  // Phone keyboards often give no usable Enter key: a line is taken when the
  // form is submitted, whatever did it.
  line.addEventListener("submit", (event) => {
    event.preventDefault();
    if (endPause(event)) {
      return;
    }
    const text = typing.value;
    typing.value = "";
    typing.removeAttribute("aria-describedby");
    restart.hidden = true;
    show(text + "\n", "typed");
    piece = null;
    send(text + "\n");
    typing.focus();
  });
  // Away from the field, its description is what the program asks, said when
  // the focus comes back (set once the focus has gone: Orca says a change).
  typing.addEventListener("blur", () =>
    setTimeout(() => {
      const named = document.getElementById("asking");
      if (named !== null) {
        named.removeAttribute("id");
      }
      if (asking !== null && !(document.hasFocus() && document.activeElement === typing)) {
        asking.id = "asking";
        typing.setAttribute("aria-describedby", "asking");
      }
    }),
  );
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
    restart.disabled = false;
    restart.focus();
  }

  // A failure is said in Italian, the browser's words after; Ricomincia
  // starts a new instance: the old one's state is unknown.
  const failure = (sentence) => (error) => {
    line.hidden = true;
    program = null;
    // (WebKit ends some of its messages with a line break.)
    ended.textContent = `${sentence} (${String(error).trim()}). Ricomincia per riprovare.`;
    restart.hidden = false;
    restart.disabled = false;
    restart.focus();
  };
  const stopped = failure("Il programma si è fermato per un errore del browser");
  const notStarted = failure("Il browser non ha potuto avviare il programma");

  // A call that waits unwinds the stack with Asyncify into asyncify_data
  // (console/platform_web.cpp); once what it waits for has come, main is
  // called again, rewinds, and the call returns what came.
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
    // The C library's exit, reached only by a failed check of the C++
    // library (the program returns from main): a fault.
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

  // Focused once the program waits: focusing's layout would delay the prompt.
  function start() {
    decoders = [null, new TextDecoder(), new TextDecoder()];
    line.hidden = false;
    runMain().then(finish, stopped);
    typing.focus();
  }

  // Hiding the focused Ricomincia would make Orca ignore the field's focus.
  restart.addEventListener("click", () => {
    screen.textContent = "";
    ended.textContent = "";
    piece = null;
    asking = null;
    typing.removeAttribute("aria-describedby");
    restart.disabled = true;
    sent = new Uint8Array(0);
    lineArrived = null;
    keyPressed = null;
    if (program === null) {
      load();
    } else {
      start();
    }
  });

  // The module, as base64, compiled asynchronously: browsers may refuse this
  // size at once on the page's thread (Chromium before 114 does).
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
  // The field has the focus as the page's load ends, whenever the module is
  // ready: Orca, finding the focus elsewhere when the browser reports the
  // page loaded, reads it from the top and stays in browse mode, the dates
  // typed taken as its own keys, even once the field is focused later.
  window.addEventListener(
    "load",
    () => {
      if (!line.hidden && (document.activeElement === null || document.activeElement === document.body)) {
        typing.focus();
      }
    },
    { once: true },
  );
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
        // Orca drops what a page says while it loads: after its load event.
        if (document.readyState === "complete") {
          start();
        } else {
          window.addEventListener("load", () => setTimeout(start), { once: true });
        }
      })
      .catch(notStarted);
  }
  load();

  // As a site (the page naming its manifest) it keeps its files offline;
  // without service workers (or with the property undefined) it works online.
  if (/^https?:$/.test(location.protocol) && "serviceWorker" in navigator && navigator.serviceWorker &&
      document.querySelector('link[rel="manifest"]') !== null) {
    window.addEventListener("load", () => {
      navigator.serviceWorker.register("sw.js").catch(() => {});
      keepStorage();
    });
  }

  // Kept files may be evicted unless storage is to be kept: asked by the
  // installed app, whose icon promises offline use. Any answer will do.
  function keepStorage() {
    const installed = window.matchMedia("(display-mode: standalone)").matches || navigator.standalone === true;
    if (installed && navigator.storage && typeof navigator.storage.persist === "function") {
      navigator.storage.persist().catch(() => {});
    }
  }
})();
