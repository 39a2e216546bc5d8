// Starts the built service and the stand-in website on loopback for browser tests.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { mkdtempSync, mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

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

export function launchBrowser() {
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
    ],
  });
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
