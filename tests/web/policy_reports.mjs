// A page's own Content-Security-Policy, sent again by a test's server as a
// report-only header: it enforces nothing more than the page's policy does,
// and the browser reports to the server whatever that policy refuses, from
// the first byte of the page on, in every browser (WebDriver classic runs no
// listener in a page before the page's own script).
export const reportPath = "/csp-report";

// The header for a page, from the policy in its <meta>.
export function reportOnlyHeader(html) {
  const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(html)?.[1];
  if (policy === undefined) {
    throw new Error("the page has no Content-Security-Policy");
  }
  return { "Content-Security-Policy-Report-Only": `${policy}; report-uri ${reportPath}` };
}

// Takes a report sent to reportPath, hands its text to `report` and answers;
// false for any other request.
export function takeReport(request, response, report) {
  if (request.method !== "POST" || new URL(request.url, "http://host").pathname !== reportPath) {
    return false;
  }
  let text = "";
  request.on("data", (chunk) => (text += chunk));
  request.on("end", () => {
    report(text);
    response.writeHead(204).end();
  });
  return true;
}

// A violation a test causes on purpose, at the end of a check: the browser
// reports it after any it met before, so once its report is in, so are the
// others. The page's policy refuses every connection.
export const plantedViolation = "/planted-violation";
export const plantViolation = (page) =>
  page.evaluate((path) => {
    fetch(path).catch(() => {});
  }, plantedViolation);

// Waits, 60 s at most, until `condition()` holds.
export async function until(condition, what) {
  const deadline = Date.now() + 60_000;
  while (!condition()) {
    if (Date.now() > deadline) {
      throw new Error(`waited 60 s for ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
