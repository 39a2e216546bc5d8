// Running the Windows programs under Wine, shared by the Windows tests.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { serviceUrl, startProcess, stop, waitFor } from "../browser/harness.mjs";

export const repoRoot = fileURLToPath(new URL("../..", import.meta.url));
export const wine = process.env.WINE ?? "/usr/lib/wine/wine64";
export const prefix = process.env.WINEPREFIX ?? path.join(repoRoot, "build/windows/wineprefix");
export const wineEnv = { WINEPREFIX: prefix, WINEDEBUG: "-all" };

// Wine maps drive Z: to the Unix root, and C: to drive_c in the prefix.
export const windowsPath = (unixPath) => "Z:" + unixPath.replaceAll("/", "\\");
export const unixPath = (windowsPathOnC) => path.join(prefix, "drive_c", ...windowsPathOnC.slice(3).split("\\"));

// A new prefix makes Wine write its own lines on the first program's standard
// error; make it before any test reads the service's.
export function makePrefix() {
  if (existsSync(path.join(prefix, "system.reg"))) return;
  const env = { ...process.env, ...wineEnv };
  spawnSync(wine, ["wineboot", "--init"], { env, stdio: "ignore", timeout: 180000 });
  spawnSync(path.join(path.dirname(wine), "wineserver"), ["--wait"], { env, stdio: "ignore", timeout: 60000 });
}

// Runs a Windows program to its end. Its standard output is read only when asked
// for: a program it starts and leaves running would hold the pipe open.
export function runWindowsProgram(args, { env = {}, readOutput = false } = {}) {
  return spawnSync(wine, args, {
    env: { ...process.env, ...wineEnv, ...env },
    encoding: "utf8",
    stdio: ["ignore", readOutput ? "pipe" : "ignore", readOutput ? "pipe" : "ignore"],
    timeout: 120000,
  });
}

// The service answers only processes of its own user. Under Wine only Wine's
// own processes have a Windows user, so the tests reach the service through a
// relay that runs under Wine.
let relay;
let relayUrl;

// A relay under Wine; `mode` "dual-stack" makes it reach the service from a
// dual-stack IPv6 socket.
export async function startRelayProcess(mode) {
  const args = [path.join(repoRoot, "build/windows/tests/windows/veltrix-wine-relay.exe"), ...(mode ? [mode] : [])];
  const started = startProcess(wine, args, wineEnv);
  const match = await waitFor(() => Promise.resolve(/relay listening on (\d+)/.exec(started.output.stdout)), "the relay", 120000);
  started.url = `http://127.0.0.1:${match[1]}`;
  return started;
}

export async function startRelay() {
  relay = await startRelayProcess();
  relayUrl = relay.url;
}

export async function stopRelay() {
  if (relay) await stop(relay);
}

// A request to a service URL through the relay, with the Host the service
// expects (fetch() would send the relay's), answered like fetch().
export function serviceFetch(url, { method = "GET", headers = {}, body, via = relayUrl } = {}) {
  assert.ok(url.startsWith(serviceUrl), url);
  const target = new URL(via + url.slice(serviceUrl.length));
  const length = body === undefined ? {} : { "Content-Length": Buffer.byteLength(body) };
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: target.hostname, port: target.port, path: target.pathname + target.search, method,
        headers: { ...headers, ...length, Host: "127.0.0.1:45981" } },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const text = Buffer.concat(chunks).toString();
          resolve({
            status: response.statusCode,
            ok: response.statusCode >= 200 && response.statusCode < 300,
            headers: { get: (name) => response.headers[name.toLowerCase()] ?? null },
            text: async () => text,
            json: async () => JSON.parse(text),
          });
        });
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}
