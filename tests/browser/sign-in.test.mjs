import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  artifactsDir,
  holdEveryStream,
  launchBrowser,
  serviceUrl,
  signInThroughDemoPage,
  startService,
  startWebsite,
  stop,
  waitForText,
} from "./harness.mjs";

// A browser test takes seconds, its browser's start on a loaded machine up
// to minutes; one that hangs fails after this long instead of holding the run.
const timeout = 180_000;

// A name of a page the service does not serve: not a loopback name, and on no
// list. The browser reaches it on the loopback address of the stand-in website.
const foreignHost = "foreign.test";
const foreignAddress = "127.0.0.2";

let browser;
before(async () => (browser = await launchBrowser([`--host-resolver-rules=MAP ${foreignHost} ${foreignAddress}`])), { timeout });
after(async () => browser?.close(), { timeout });

// The stand-in website, for the browser a page of a foreign origin.
async function startForeignWebsite() {
  const site = await startWebsite(foreignAddress);
  return { ...site, url: site.url.replace(foreignAddress, foreignHost) };
}

test("the demo page signs the machine in through the website and out again", { timeout }, async () => {
  const site = await startWebsite();
  const service = await startService(site.url);
  const page = await browser.newPage();
  try {
    await signInThroughDemoPage(page, site.url, "demo-page");
  } finally {
    await page.close();
    await stop(service, site);
  }
});

// The service calls the page makes, by path.
function recordServiceCalls(page) {
  const calls = [];
  page.on("request", (request) => {
    if (request.url().startsWith(serviceUrl)) calls.push(new URL(request.url()).pathname);
  });
  return calls;
}

test("the demo page is told of changes made elsewhere through the event stream", { timeout }, async () => {
  const site = await startWebsite();
  const service = await startService(site.url);
  const page = await browser.newPage();
  const calls = recordServiceCalls(page);
  try {
    await page.goto(site.url + "/");
    await waitForText(page, "#auth-state", "signed_out");
    // Another program starts a sign-in and signs out again; the page follows.
    await fetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "{}" });
    await waitForText(page, "#auth-state", "sign_in_pending");
    await fetch(serviceUrl + "/api/v1/auth/sign-out", { method: "POST", body: "{}" });
    await waitForText(page, "#auth-state", "signed_out");
    assert.deepEqual(calls, ["/api/v1/auth/events"], "the page polled");
  } finally {
    await page.close();
    await stop(service, site);
  }
});

test("the demo page polls while the service has no stream to spare", { timeout }, async () => {
  const site = await startWebsite();
  const service = await startService(site.url);
  const release = await holdEveryStream();
  const page = await browser.newPage();
  const calls = recordServiceCalls(page);
  try {
    await page.goto(site.url + "/");
    await waitForText(page, "#auth-state", "signed_out");
    await fetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "{}" });
    await waitForText(page, "#auth-state", "sign_in_pending");
    assert.equal(await page.textContent("#error"), "");
    assert.ok(calls.includes("/api/v1/auth/status"), "the page did not poll");
  } finally {
    release();
    await page.close();
    await stop(service, site);
  }
});

test("a page of an origin the service does not serve can neither read nor start a sign-in", { timeout }, async () => {
  const site = await startForeignWebsite();
  const service = await startService("");
  const page = await browser.newPage();
  try {
    await page.goto(site.url + "/");
    await waitForText(page, "#auth-state", "unreachable");
    await page.click("#sign-in");
    await page.waitForFunction(() => document.querySelector("#error").textContent.startsWith("Cannot start"));
    const read = await page.evaluate(async (url) => {
      try {
        return await (await fetch(url + "/api/v1/auth/status")).text();
      } catch (error) {
        return "failed: " + error.name;
      }
    }, serviceUrl);
    assert.equal(read, "failed: TypeError");
    assert.equal(existsSync(service.stateFile), false, "the state file was written");
    await page.screenshot({ path: path.join(artifactsDir, "demo-page-foreign-origin.png") });
  } finally {
    await page.close();
    await stop(service, site);
  }
});

test("a page of a refused origin cannot hide a sign-in start in the body of a refused request", { timeout }, async () => {
  // A recording browser opener first on PATH: the service must never call it.
  const bin = mkdtempSync(path.join(tmpdir(), "veltrix-opener-"));
  const launched = path.join(bin, "launched");
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\ntouch '${launched}'\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  const site = await startForeignWebsite();
  const service = await startService("", { PATH: `${bin}:${process.env.PATH}` });
  const page = await browser.newPage();
  try {
    await page.goto(site.url + "/");
    const sent = await page.evaluate(async (url) => {
      const hidden =
        "POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1:45981\r\n" +
        'Content-Type: application/json\r\nContent-Length: 21\r\n\r\n{"openBrowser": true}';
      const health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:45981\r\n\r\n";
      const bodies = [];
      for (const size of [600, 2000, 4090, 4200, 8000, 20000]) {
        bodies.push(hidden.repeat(Math.ceil(size / hidden.length)));
        bodies.push(health.repeat(Math.ceil((size - hidden.length) / health.length)) + hidden);
      }
      for (const body of bodies) {
        for (const route of ["/api/v1/auth/sign-in/start", "/api/v1/auth/status"]) {
          await fetch(url + route, { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body })
            .catch(() => {});
        }
      }
      return bodies.length;
    }, serviceUrl);
    assert.equal(sent, 12);
    const status = await (await fetch(serviceUrl + "/api/v1/auth/status")).json();
    assert.equal(status.authState, "signed_out");
    assert.equal(existsSync(service.stateFile), false, "the state file was written");
    assert.equal(existsSync(launched), false, "the browser opener was called");
  } finally {
    await page.close();
    await stop(service, site);
  }
});

test("a rejection body with markup shows as text on the result page", { timeout }, async () => {
  const hostileBody = `<img src=x onerror="window.injected = 1"><script>window.injected = 2</script>`;
  const website = http.createServer((request, response) => {
    request.resume();
    response.writeHead(401, { "Content-Type": "text/html" });
    response.end(hostileBody);
  });
  await new Promise((resolve) => website.listen(0, "127.0.0.1", resolve));
  const websiteUrl = `http://127.0.0.1:${website.address().port}`;
  const service = await startService(websiteUrl);
  const page = await browser.newPage();
  try {
    const started = await fetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "{}" });
    const status = await started.json();
    const answer = await page.goto(status.callbackUrl + "?handoff=anything");
    assert.equal(answer.status(), 502);
    assert.equal(await page.textContent("h1"), "Veltrix Sign-In Failed");
    assert.equal(
      await page.textContent("p"),
      "Veltrix Service auth handoff was rejected by the website. " + hostileBody,
    );
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.locator("img, script").count(), 0);
  } finally {
    await page.close();
    await stop(service);
    website.close();
  }
});
