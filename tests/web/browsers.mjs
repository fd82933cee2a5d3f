// Debian's browsers, started headless by puppeteer-core: Chromium over the
// DevTools protocol, Firefox over WebDriver BiDi; and WebKitGTK's MiniBrowser
// over WebDriver classic (webkit.mjs). No browser is downloaded.
import puppeteer from "puppeteer-core";

import { launchWebKit } from "./webkit.mjs";

export const browserNames = ["chromium", "firefox", "webkit"];

export function launch(name) {
  const common = { headless: true, protocolTimeout: 180_000 };
  if (name === "chromium") {
    return puppeteer.launch({
      ...common,
      executablePath: "/usr/bin/chromium",
      // As root Chromium needs --no-sandbox; the rest keep it from reaching
      // for Google's services, which a closed network refuses.
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  }
  if (name === "firefox") {
    return puppeteer.launch({ ...common, browser: "firefox", executablePath: "/usr/bin/firefox-esr" });
  }
  if (name === "webkit") {
    return launchWebKit();
  }
  throw new Error(`no browser called ${name}: ${browserNames.join(" or ")}`);
}
