// The service against websites that misbehave on purpose, one sign-in each.
// Starts the service itself, plays each website on an ephemeral loopback port,
// and prints one markdown row per website: how long the callback took and what
// it answered, the service's peak resident size so far, the median and the
// slowest auth status answer while the callback ran, and the size of the state file.
// Ends with sign-out and termination during a website that drips its reply.
//   node hostile-websites.mjs SERVICE_BINARY STATE_DIR STATUS_POLLER_BINARY
import { spawn } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const [binary, stateDir, pollerBinary] = process.argv.slice(2);
const service = "http://127.0.0.1:45981";
const farFuture = 4102444800000; // 2100-01-01
const MiB = 1024 * 1024;

async function write(socket, data) {
  if (socket.destroyed) return false;
  if (!socket.write(data)) await new Promise((resolve) => {
    const done = () => (socket.off("drain", done), socket.off("close", done), resolve());
    socket.on("drain", done).on("close", done);
  });
  return !socket.destroyed;
}

async function writeRepeatedly(socket, piece, total) {
  const chunk = piece.repeat(65536 / piece.length);
  for (let sent = 0; sent < total; sent += chunk.length) if (!(await write(socket, chunk))) return false;
  return true;
}

const okHead = (extra = "") => `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n${extra}\r\n`;
const withLength = (body) => okHead(`Content-Length: ${Buffer.byteLength(body)}\r\n`) + body;
const replyFor = (challengeId, accountEmail, serviceAccessExpiresAtUnixMs) =>
  JSON.stringify({ challengeId, accountUserId: "user-9", accountEmail, serviceAccessToken: "tok-9",
    serviceAccessExpiresAtUnixMs });
const drip = async (socket) => {
  await write(socket, okHead("Content-Length: 100000\r\n"));
  while (await write(socket, "   ")) await sleep(20); // 150 B/s
};

const websites = [
  ["answers 200 with a 200 MB body", async (socket) => {
    await write(socket, okHead(`Content-Length: ${200 * MiB}\r\n`));
    await writeRepeatedly(socket, " ", 200 * MiB);
  }],
  ["streams a body without end", async (socket) => {
    await write(socket, okHead());
    await writeRepeatedly(socket, "[", Infinity);
  }],
  ['answers 401 with 200 MB of "', async (socket) => {
    await write(socket, `HTTP/1.1 401 Unauthorized\r\nContent-Length: ${200 * MiB}\r\n\r\n`);
    await writeRepeatedly(socket, '"', 200 * MiB);
  }],
  ["drips the reply at 150 B/s", drip],
  ["redirects to the service's own callback", (socket) =>
    write(socket, `HTTP/1.1 302 Found\r\nLocation: ${service}/api/v1/auth/callback?handoff=zz\r\nContent-Length: 0\r\n\r\n`)],
  ["redirects to another host", (socket, request, site) =>
    write(socket, `HTTP/1.1 307 Temporary Redirect\r\nLocation: http://localhost:${site.port}/api/service-auth/redeem\r\n` +
      "Content-Length: 0\r\n\r\n")],
  ["returns a 50 MB accountEmail", async (socket, request) => {
    const before = replyFor(request.challenge, "", farFuture).replace(/"accountEmail":""/, '"accountEmail":"');
    const cut = before.indexOf('"accountEmail":"') + 16;
    const head = before.slice(0, cut), tail = before.slice(cut);
    await write(socket, okHead(`Content-Length: ${head.length + 50 * MiB + tail.length}\r\n`) + head);
    if (await writeRepeatedly(socket, "a", 50 * MiB)) await write(socket, tail);
  }],
  ["returns a 321-byte accountEmail", (socket, request) =>
    write(socket, withLength(replyFor(request.challenge, "a".repeat(309) + "@example.com", farFuture)))],
  ["answers a 302, then honours Content-Length", (socket, request) =>
    write(socket, request.path.startsWith("/moved/")
      ? "HTTP/1.1 302 Found\r\nLocation: /api/service-auth/redeem\r\nContent-Length: 0\r\n\r\n"
      : withLength(replyFor(request.challenge, "ada@example.com", farFuture))), "/moved"],
  ["returns serviceAccessExpiresAtUnixMs 1000", (socket, request) =>
    write(socket, withLength(replyFor(request.challenge, "ada@example.com", 1000)))],
];

// Reads each request whole, as far as its Content-Length goes, then hands the
// socket to the current script.
function startWebsite() {
  const site = { script: null, challenge: "", requests: 0 };
  site.server = net.createServer((socket) => {
    socket.on("error", () => {});
    let data = Buffer.alloc(0);
    const onData = (part) => {
      data = Buffer.concat([data, part]);
      const headEnd = data.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      const head = data.subarray(0, headEnd).toString();
      const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
      if (data.length < headEnd + 4 + length) return;
      socket.off("data", onData);
      site.requests++;
      const [method, requestPath] = head.split(" ");
      Promise.resolve(site.script(socket, { method, path: requestPath, challenge: site.challenge }, site))
        .catch(() => {})
        .finally(() => socket.end());
    };
    socket.on("data", onData);
  });
  return new Promise((resolve) => site.server.listen(0, "127.0.0.1", () => {
    site.port = site.server.address().port;
    resolve(site);
  }));
}

async function timed(promise) {
  const started = performance.now();
  const result = await promise;
  return [result, performance.now() - started];
}

// Polls the auth status from another process until stopped: "requests, median
// ms / slowest ms".
function pollStatus() {
  const poller = spawn(pollerBinary, ["45981"], { stdio: ["pipe", "pipe", "inherit"] });
  let output = "";
  poller.stdout.on("data", (part) => (output += part));
  const exited = new Promise((resolve) => poller.on("exit", resolve));
  return {
    stop: async () => {
      poller.stdin.end();
      await exited;
      const [requests, median, slowest] = output.trim().split(" ");
      return `${requests}, ${median} / ${slowest}`;
    },
  };
}

const post = (route, body = "") => fetch(service + route, { method: "POST", body }).then((r) => r.json());
const peakResidentMiB = (pid) =>
  (Number(/VmHWM:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024).toFixed(1);
const stateFileBytes = () => {
  const file = path.join(stateDir, "service-auth-state.json");
  return existsSync(file) ? statSync(file).size : 0;
};
const message = (page) => page.replace(/.*<p>(.*)<\/p>.*/s, "$1").replace(/&quot;/g, '"');
const shortened = (text) => (text.length > 70 ? `${text.slice(0, 70)}… (${text.length} characters)` : text);

async function startService() {
  const child = spawn(binary, [], {
    env: { ...process.env, VELTRIX_SERVICE_STATE_DIR: stateDir, VELTRIX_SERVICE_SITE_URL: "" }, stdio: "ignore" });
  child.exited = new Promise((resolve) => child.on("exit", resolve));
  for (let i = 0; i < 1000; i++) {
    if (await fetch(service + "/health").then((r) => r.ok, () => false)) return child;
    await sleep(10);
  }
  throw new Error("the service did not start");
}

async function signIn(site, basePath = "") {
  await post("/api/v1/auth/sign-out");
  site.challenge = (await post("/api/v1/auth/sign-in/start",
    JSON.stringify({ siteBaseUrl: `http://127.0.0.1:${site.port}${basePath}` }))).challengeId;
  site.requests = 0;
}

const callback = () => fetch(service + "/api/v1/auth/callback?handoff=h").then(async (r) => [r.status, await r.text()]);

const site = await startWebsite();
let child = await startService();
console.log("| website | callback ms | answer | page bytes | peak RSS MiB | status requests meanwhile, median ms / slowest ms | state file bytes |");
console.log("|---|---|---|---|---|---|---|");
for (const [name, script, basePath] of websites) {
  site.script = script;
  await signIn(site, basePath);
  const poller = pollStatus();
  const [[status, page], ms] = await timed(callback());
  const statusTimes = await poller.stop();
  const authState = (await (await fetch(service + "/api/v1/auth/status")).json()).authState;
  console.log(`| ${name} | ${ms.toFixed(1)} | ${status} ${shortened(message(page))} (then ${authState}) | ` +
    `${page.length} | ${peakResidentMiB(child.pid)} | ${statusTimes} | ${stateFileBytes()} |`);
}

// A sign-out, then termination, while a website drips its reply.
site.script = drip;
await signIn(site);
const dripping = callback().catch(() => [0, ""]);
while (site.requests === 0) await sleep(1);
await sleep(1000);
const [, signOutMs] = await timed(post("/api/v1/auth/sign-out"));
await signIn(site);
const stillDripping = callback().catch(() => [0, ""]);
while (site.requests === 0) await sleep(1);
await sleep(1000);
const [, stopMs] = await timed((child.kill("SIGTERM"), child.exited));
console.log(`| drips the reply: sign-out meanwhile | ${signOutMs.toFixed(1)} | | | | | |`);
console.log(`| drips the reply: SIGTERM to exit | ${stopMs.toFixed(1)} | | | | | |`);
await Promise.all([dripping, stillDripping]);
site.server.close();
process.exit(0);
