// The website's page as today's Chromium treats it: a page of a public https
// origin that calls the service on loopback, which the browser allows only
// once its user has let the site reach apps on this device (the local network
// access permission). The origin is public, and its certificate accepted, by
// switches of this browser only (see startPublicWebsite).
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  artifactsDir,
  launchBrowser,
  serviceUrl,
  signInThroughDemoPage,
  startPublicWebsite,
  startService,
  startWebsite,
  stop,
  waitForText,
} from "./harness.mjs";

// A browser test takes seconds, its browser's start on a loaded machine up
// to minutes; one that hangs fails after this long instead of holding the run.
const timeout = 180_000;

const deniedMessage =
  `This browser does not let this page reach Veltrix Service at ${serviceUrl}: ` +
  "allow this site to reach apps on this device in the site's settings, then try again.";

let site;
let publicSite;
let service;
let browser;
before(async () => {
  site = await startWebsite();
  publicSite = await startPublicWebsite(site.url);
  service = await startService(site.url, { VELTRIX_SERVICE_ALLOWED_ORIGINS: publicSite.origin });
  browser = await launchBrowser(publicSite.chromiumArgs);
}, { timeout });
after(async () => {
  await browser?.close();
  await stop(...[service, site].filter(Boolean));
  publicSite?.close();
}, { timeout });

// A browser context in which the user has let the page's site reach apps on
// this device ("granted"), refused it ("denied"), or not been asked yet
// ("prompt"). Playwright grants the permission but cannot refuse it: the
// refusal is the browser's own setting, for the context the page runs in.
async function contextWith(permission) {
  const context = await browser.newContext();
  if (permission === "granted") await context.grantPermissions(["local-network-access"], { origin: publicSite.origin });
  if (permission === "denied") {
    const page = await context.newPage();
    const { targetInfo } = await (await context.newCDPSession(page)).send("Target.getTargetInfo");
    await (await browser.newBrowserCDPSession()).send("Browser.setPermission", {
      permission: { name: "loopback-network" },
      setting: "denied",
      origin: publicSite.origin,
      browserContextId: targetInfo.browserContextId,
    });
    await page.close();
  }
  return context;
}

async function authState() {
  return (await (await fetch(serviceUrl + "/api/v1/auth/status")).json()).authState;
}

test("the website's page on a public https origin signs the machine in with the permission granted", { timeout }, async () => {
  const context = await contextWith("granted");
  const page = await context.newPage();
  try {
    await signInThroughDemoPage(page, publicSite.origin, "public-page");
    await waitForText(page, "#local-network", "granted");
  } finally {
    await context.close();
  }
});

test("with the permission denied the website's page says what to do, and no sign-in starts", { timeout }, async () => {
  const context = await contextWith("denied");
  const page = await context.newPage();
  const calls = [];
  page.on("request", (request) => request.url().startsWith(serviceUrl) && calls.push(new URL(request.url()).pathname));
  try {
    await page.goto(publicSite.origin + "/");
    await waitForText(page, "#local-network", "denied");
    await waitForText(page, "#auth-state", "blocked by this browser");
    await waitForText(page, "#watch-error", "Cannot read the sign-in state: " + deniedMessage);
    await page.click("#sign-in");
    await waitForText(page, "#error", "Cannot start the sign-in: " + deniedMessage);
    await page.screenshot({ path: path.join(artifactsDir, "public-page-denied.png") });
    assert.ok(calls.includes("/api/v1/auth/sign-in/start"), `the page made no sign-in call: ${calls}`);
    assert.equal(await authState(), "signed_out");
  } finally {
    await context.close();
  }
});

// A stand-in for the service that answers every request as given.
async function standIn(status, headers, body) {
  const server = http.createServer((request, response) => {
    request.resume();
    if (status === 0) return; // no head, no body: a service that hangs
    response.writeHead(status, headers);
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.closeAllConnections() || server.close() };
}

test("a call from the page fails with the error that says why", { timeout }, async (t) => {
  const readable = { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" };
  const deniedAt = (url) => deniedMessage.replace(serviceUrl, url);
  // [what happens, the permission (given, or "prompt": the user is asked at the
  //  call), the service (a stand-in's answer, or the real service, or nothing
  //  listening), the error, its message]
  const cases = [
    ["the permission denied", "denied", "service", "LocalNetworkAccessDeniedError", deniedMessage],
    ["the permission denied, nothing listening", "denied", "nothing", "LocalNetworkAccessDeniedError", deniedAt("http://127.0.0.1:9")],
    // Headless Chromium answers its own question at once, with a refusal it keeps.
    ["the user asked at the call, and refusing", "prompt", "service", "LocalNetworkAccessDeniedError", deniedMessage],
    ["nothing listening", "granted", "nothing", "ServiceNotRunningError", /is not running at http:\/\/127\.0\.0\.1:9,/],
    [
      "the page's origin refused (no cross-origin headers)",
      "granted",
      [403, { "Content-Type": "application/json" }, '{"status": "forbidden", "message": "Veltrix Service does not accept requests from this origin."}'],
      "ServiceNotRunningError",
      /or it refused this page's origin/,
    ],
    [
      "a refusal the page may read",
      "granted",
      [503, readable, '{"status": "unavailable", "message": "Veltrix Service cannot tell whose page this is right now."}'],
      "RequestRefusedError",
      "Veltrix Service cannot tell whose page this is right now.",
    ],
    ["an answer that is not the service's", "granted", [200, { ...readable, "Content-Type": "text/html" }, "<p>portal</p>"], "UnexpectedAnswerError", /something other than JSON/],
    ["no answer in time", "granted", [0], "ServiceNotRunningError", /did not answer at .* within 300 ms/],
  ];
  const contexts = {};
  try {
    for (const [what, permission, target, name, message] of cases) {
      await t.test(what, async () => {
        contexts[permission] ??= await contextWith(permission);
        const standing = Array.isArray(target) ? await standIn(...target) : undefined;
        const page = await contexts[permission].newPage();
        try {
          // A page of the site that makes no call of its own.
          await page.goto(publicSite.origin + "/veltrix-service-client.mjs");
          const url = target === "service" ? serviceUrl : target === "nothing" ? "http://127.0.0.1:9" : standing.url;
          const failure = await page.evaluate(async (serviceUrl) => {
            const client = await import("/veltrix-service-client.mjs");
            const before = await client.localNetworkPermission();
            try {
              await client.createClient({ serviceUrl, timeoutMs: 300 }).authStatus();
              return { name: "none" };
            } catch (error) {
              const after = await client.localNetworkPermission();
              return { name: error.name, message: error.message, listed: client[error.name] === error.constructor, seen: [before, after] };
            }
          }, url);
          assert.equal(failure.name, name, failure.message);
          assert.deepEqual(failure.seen, [permission, permission === "prompt" ? "denied" : permission], "the permission before and after");
          assert.ok(failure.listed, `${name} is not exported`);
          if (typeof message === "string") assert.equal(failure.message, message);
          else assert.match(failure.message, message);
        } finally {
          await page.close();
          standing?.close();
        }
      });
    }
  } finally {
    for (const context of Object.values(contexts)) await context.close();
  }
});
