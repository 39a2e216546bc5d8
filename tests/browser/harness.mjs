// Starts the built service and the stand-in website on loopback for browser tests.
import { spawn } from "node:child_process";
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
