// Starts the built service and the stand-in website on loopback for browser tests.
import { execFileSync, spawn } from "node:child_process";
import { X509Certificate, createHash } from "node:crypto";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import { mkdtempSync, mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

export const buildDir = process.env.VELTRIX_BUILD_DIR ?? fileURLToPath(new URL("../../build/release", import.meta.url));
export const artifactsDir = path.join(buildDir, "browser-artifacts");
export const serviceUrl = "http://127.0.0.1:45981";
// The version the build gives the program and its packages.
export const projectVersion = /project\(\w+ VERSION ([\d.]+)/.exec(
  readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8"),
)[1];

mkdirSync(artifactsDir, { recursive: true });

export async function waitFor(condition, what, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await condition().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

export function startProcess(binary, args, env) {
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const output = { stdout: "", stderr: "" };
  child.stdout.on("data", (chunk) => (output.stdout += chunk));
  child.stderr.on("data", (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, output, exited };
}

export async function startWebsite(host = "127.0.0.1") {
  const site = startProcess(path.join(buildDir, "tools/veltrix-dev-site"), ["--host", host, "--port", "0"], {});
  const match = await waitFor(() => Promise.resolve(/listening on (\S+)/.exec(site.output.stdout)), "the website");
  return { ...site, url: match[1] };
}

// True when something listens on the loopback port. The service's port lies in
// the range the kernel picks client ports from, so a connection attempt while
// nothing listens can connect to itself; that counts as nothing.
export function isListening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.on("connect", () => {
      resolve(socket.localPort !== socket.remotePort);
      socket.destroy();
    });
    socket.on("error", () => resolve(false));
  });
}

export async function startService(siteUrl, env = {}) {
  const stateDir = mkdtempSync(path.join(tmpdir(), "veltrix-browser-"));
  const service = startProcess(path.join(buildDir, "service/veltrix-service"), [], {
    VELTRIX_SERVICE_STATE_DIR: stateDir,
    VELTRIX_SERVICE_SITE_URL: siteUrl,
    ...env,
  });
  await waitFor(async () => (await isListening(45981)) && (await fetch(serviceUrl + "/health")).ok, "the service");
  return { ...service, stateFile: path.join(stateDir, "service-auth-state.json") };
}

export async function stop(...processes) {
  for (const { child, exited } of processes) {
    child.kill("SIGTERM");
    await exited;
  }
}

// Headless Chromium; `args` adds switches of the caller's own.
export function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...args,
    ],
  });
}

// Headless Firefox ESR over WebDriver BiDi, in a profile of its own.
export function launchFirefox() {
  return puppeteer.launch({
    browser: "firefox",
    executablePath: process.env.FIREFOX ?? "/usr/bin/firefox-esr",
    protocol: "webDriverBiDi",
    headless: true,
  });
}

// The host name of the public website's page, resolved to loopback by the browser.
const publicHost = "website.test";

// The stand-in website behind https on a name of its own, as the Veltrix
// website's page is: every request goes on to the stand-in at `siteUrl`. Its
// certificate is made here, for this run only. `chromiumArgs` make Chromium
// resolve the name to loopback, take the address for a public one (so that the
// browser's local network access rules apply as on the real website) and
// accept this certificate, and nothing else.
export async function startPublicWebsite(siteUrl) {
  const dir = mkdtempSync(path.join(tmpdir(), "veltrix-public-site-"));
  const [key, cert] = ["key.pem", "cert.pem"].map((name) => path.join(dir, name));
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
    "-subj", `/CN=${publicHost}`, "-addext", `subjectAltName=DNS:${publicHost}`, "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const certificate = readFileSync(cert);
  const spki = createHash("sha256")
    .update(new X509Certificate(certificate).publicKey.export({ type: "spki", format: "der" }))
    .digest("base64");
  const server = https.createServer({ key: readFileSync(key), cert: certificate }, (request, response) => {
    const forwarded = http.request(siteUrl + request.url, { method: request.method, headers: request.headers }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    forwarded.on("error", () => response.destroy());
    request.pipe(forwarded);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `https://${publicHost}:${port}`,
    chromiumArgs: [
      `--host-resolver-rules=MAP ${publicHost} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${port}=public`,
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// The text of the element at `selector` once it is `expected`, read through
// any navigation. Takes a page of Playwright or of Puppeteer.
export async function waitForText(page, selector, expected) {
  await waitFor(
    async () => (await page.evaluate((selector) => document.querySelector(selector)?.textContent, selector)) === expected,
    `${selector} to read "${expected}"`,
  );
}

// The whole sign-in as a user makes it on the demo page at `pageUrl`, a page
// of Playwright or of Puppeteer: sign in on the website, back at the service's
// result page, the page signed in, and out again.
export async function signInThroughDemoPage(page, pageUrl, screenshots) {
  const waitForUrl = (matches, what) => waitFor(() => Promise.resolve(matches(new URL(page.url()))), what);
  await page.goto(pageUrl + "/");
  await waitForText(page, "#auth-state", "signed_out");

  await page.locator("#sign-in").click();
  await waitForUrl((url) => url.pathname === "/auth/service" && url.searchParams.has("challenge"), "the sign-in page");
  await page.locator("#email").fill("ada@example.com");
  await page.locator("#sign-in").click();
  await waitForUrl((url) => url.href.startsWith(serviceUrl + "/api/v1/auth/callback?handoff="), "the callback");
  await waitForText(page, "h1", "Veltrix Sign-In Complete");
  if (screenshots) await page.screenshot({ path: path.join(artifactsDir, `${screenshots}-result-page.png`) });

  await page.goto(pageUrl + "/");
  await waitForText(page, "#auth-state", "signed_in");
  await waitForText(page, "#account-email", "ada@example.com");
  if (screenshots) await page.screenshot({ path: path.join(artifactsDir, `${screenshots}-signed-in.png`) });

  await page.locator("#sign-out").click();
  await waitForText(page, "#auth-state", "signed_out");
  await waitForText(page, "#account-email", "-");
}

// Holds event streams open on the service, each on a connection of its own and
// read, until it refuses the next one: every place is taken, however many the
// service has. Returns the function that lets them go.
export async function holdEveryStream() {
  const requests = [];
  const release = () => requests.forEach((request) => request.destroy());
  for (;;) {
    const status = await new Promise((resolve, reject) => {
      const request = http.get(serviceUrl + "/api/v1/auth/events", { agent: false }, (response) => {
        response.on("data", () => {});
        response.on("error", () => {});
        resolve(response.statusCode);
      });
      request.on("error", (error) => (request.res ? undefined : reject(error)));
      requests.push(request);
    });
    if (status === 503) {
      requests.pop().destroy();
      return release;
    }
    if (status !== 200 || requests.length > 10000) {
      release();
      throw new Error(`stream ${requests.length} was answered ${status}`);
    }
  }
}
