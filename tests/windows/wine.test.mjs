// The Windows executable under Wine: the same answers, the state file under
// %LOCALAPPDATA%, a whole sign-in against the stand-in website on loopback,
// profiles and state directories in names outside the ANSI code page, a
// dual-stack client, a website that floods or drips its reply, the exclusive
// port and the stop by Ctrl+C.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import { isListening, startProcess, startWebsite, stop, waitFor } from "../browser/harness.mjs";
import {
  makePrefix, prefix, repoRoot, runWindowsProgram, serviceFetch, startRelay, startRelayProcess, stopRelay, windowsPath, wine, wineEnv,
} from "./wine-support.mjs";

// Wine starts slowly, and the waits for the relay and the service allow two
// minutes each; a test that hangs fails after this long instead of holding the run.
const timeout = 300_000;

const exe = path.join(repoRoot, "build/windows/service/veltrix-service.exe");
const serviceUrl = "http://127.0.0.1:45981";
const startLine = "[Kestrava] Starting Veltrix Service on http://127.0.0.1:45981\n";

before(makePrefix, { timeout });

before(startRelay, { timeout });
after(stopRelay, { timeout });

function startWindowsService(env = {}) {
  const service = startProcess(wine, [exe], { ...wineEnv, ...env });
  return service;
}

async function startServing(env) {
  const service = startWindowsService(env);
  // The first start creates the Wine prefix, which takes a while.
  await waitFor(async () => (await isListening(45981)) && (await serviceFetch(serviceUrl + "/health")).ok, "the service", 120000);
  return service;
}

async function interrupt(service) {
  service.child.kill("SIGINT");
  return service.exited;
}

// Runs `body` while the service serves, then stops it with Ctrl+C whatever happened.
async function whileServing(env, body) {
  const service = await startServing(env);
  try {
    await body(service);
  } finally {
    service.exitStatus = await interrupt(service);
  }
  return service;
}

function temporaryStateDir() {
  return mkdtempSync(path.join(tmpdir(), "veltrix-wine-"));
}

test("answers like the Linux build and stops with status 0 on Ctrl+C", { timeout }, async () => {
  const stateDir = temporaryStateDir();
  const env = { VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir), VELTRIX_SERVICE_SITE_URL: "" };
  const service = await whileServing(env, async () => {
    const health = await serviceFetch(serviceUrl + "/health");
    assert.equal(await health.text(), '{\r\n  "status": "ok"\r\n}');
    assert.equal(health.headers.get("content-type"), "application/json");
    assert.equal(health.headers.get("access-control-allow-origin"), "*");

    const fresh =
      '{\r\n  "status": "ok",\r\n  "service": "Veltrix Service",\r\n  "apiVersion": "v1",\r\n' +
      '  "authState": "signed_out",\r\n  "accountSignIn": "signed_out",\r\n  "websiteBaseUrl": "https://veltrix.example"';
    assert.equal(await (await serviceFetch(serviceUrl + "/api/v1/auth/status")).text(), fresh + "\r\n}");
    assert.equal(
      await (await serviceFetch(serviceUrl + "/api/v1/service/status")).text(),
      fresh + ',\r\n  "runtime": "standalone_service"\r\n}',
    );
    const refused = await serviceFetch(serviceUrl + "/health", { headers: { Origin: "https://evil.test" } });
    assert.equal(refused.status, 403);
    // A Linux process has no Windows user that the service could compare with its own.
    const linuxClient = await fetch(serviceUrl + "/health");
    assert.equal(linuxClient.status, 403);
    assert.match(await linuxClient.text(), /does not accept requests from another user of this machine/);
  });
  assert.equal(service.exitStatus, 0);
  assert.equal(service.output.stderr, startLine);
  assert.equal(existsSync(path.join(stateDir, "service-auth-state.json")), false, "nothing is written at exit");
});

test("keeps its state under %LOCALAPPDATA%\\Veltrix\\Service by default", { timeout }, async () => {
  const users = path.join(prefix, "drive_c/users");
  const stateFiles = () =>
    existsSync(users)
      ? readdirSync(users)
          .map((user) => path.join(users, user, "AppData/Local/Veltrix/Service/service-auth-state.json"))
          .filter((file) => existsSync(file))
      : [];
  for (const file of stateFiles()) rmSync(file);

  let started;
  const service = await whileServing({ VELTRIX_SERVICE_STATE_DIR: "", LOCALAPPDATA: "" }, async () => {
    started = await (await serviceFetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "" })).json();
  });
  assert.equal(service.exitStatus, 0);
  const files = stateFiles();
  assert.equal(files.length, 1, "one state file under a user's local application data");
  assert.match(readFileSync(files[0], "utf8"), new RegExp(`"challengeId": "${started.challengeId}"`));
});

// The browser's part of a sign-in, done by hand: start, the website's form, the callback.
async function signInThroughSite(site, email) {
  const started = await (await serviceFetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "{}" })).json();
  assert.equal(started.signInUrl, `${site.url}/auth/service?challenge=${started.challengeId}`);
  const page = await (await fetch(started.signInUrl)).text();
  assert.match(page, /name="email"/);
  const submitted = await fetch(site.url + "/auth/service/complete", {
    method: "POST",
    body: new URLSearchParams({ challenge: started.challengeId, email }),
    redirect: "manual",
  });
  const callback = submitted.headers.get("location");
  assert.ok(callback.startsWith(serviceUrl + "/api/v1/auth/callback?handoff="), callback);
  const completed = await serviceFetch(callback);
  assert.equal(completed.status, 200);
  assert.match(await completed.text(), /<title>Veltrix Sign-In Complete<\/title>/);
}

test("signs in against the stand-in website running on Linux", { timeout }, async () => {
  const site = await startWebsite();
  const stateDir = temporaryStateDir();
  const env = { VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir), VELTRIX_SERVICE_SITE_URL: site.url };
  const service = await whileServing(env, async () => {
    await signInThroughSite(site, "ada@example.com");
    const status = await (await serviceFetch(serviceUrl + "/api/v1/auth/status")).json();
    assert.equal(status.authState, "signed_in");
    assert.equal(status.accountEmail, "ada@example.com");
  }).finally(() => stop(site));
  assert.equal(service.exitStatus, 0);
  const saved = JSON.parse(readFileSync(path.join(stateDir, "service-auth-state.json"), "utf8"));
  assert.equal(saved.accountEmail, "ada@example.com");
});

// Names a user's profile or state directory may have; a backslash separates
// folders. The ANSI code page holds none but the first and the last.
const userNames = [
  ["accented Latin", "Zoë Müller"],
  ["Cyrillic", "Зоя Мюллер"],
  ["CJK", "山田太郎"],
  ["an emoji, outside the Basic Multilingual Plane", "Zoë 🦊"],
  ["a path beyond 260 characters", `Zoë ${"ü".repeat(100)}\\${"Ж".repeat(120)}`],
  ["a space", "Zoe Muller"],
];

// Wine gives each program its user's variables from this key.
const userEnvironmentKey = "HKCU\\Volatile Environment";
function setLocalAppData(value) {
  assert.equal(runWindowsProgram(["reg", "add", userEnvironmentKey, "/v", "LOCALAPPDATA", "/d", value, "/f"]).status, 0);
}

// A signed-in state file at `stateFile` is read, a sign-out removes the account
// from it, a sign-in is saved in it, and every save succeeds at once.
async function keepsTheStateIn(stateFile, env, site) {
  mkdirSync(path.dirname(stateFile), { recursive: true });
  const signedIn = {
    accountUserId: "u-zoe", accountEmail: "zoe@example.com", websiteBaseUrl: site.url,
    serviceAccessToken: "token-zoe", serviceAccessExpiresAtUnixMs: Date.now() + 3600000,
  };
  writeFileSync(stateFile, JSON.stringify(signedIn));
  const service = await whileServing({ ...env, VELTRIX_SERVICE_SITE_URL: site.url }, async () => {
    const status = await (await serviceFetch(serviceUrl + "/api/v1/auth/status")).json();
    assert.equal(status.authState, "signed_in", "the signed-in state file is read");
    assert.equal(status.accountEmail, "zoe@example.com");

    assert.equal((await serviceFetch(serviceUrl + "/api/v1/auth/sign-out", { method: "POST", body: "" })).status, 200);
    const signedOut = JSON.parse(readFileSync(stateFile, "utf8"));
    assert.equal(signedOut.accountUserId, "", "the sign-out reached the real file");
    assert.equal(signedOut.serviceAccessToken, "");

    await signInThroughSite(site, "ada@example.com");
    assert.equal(JSON.parse(readFileSync(stateFile, "utf8")).accountEmail, "ada@example.com", "the sign-in is saved there");
  });
  assert.equal(service.exitStatus, 0);
  assert.equal(service.output.stderr, startLine, "no save failed");
}

test("a profile or a state directory in any name holds the state under that name, and no other folder appears", { timeout }, async (t) => {
  const site = await startWebsite();
  const users = path.join(prefix, "drive_c/users");
  const localAppData = runWindowsProgram(["cmd", "/c", "echo %LOCALAPPDATA%"], { readOutput: true }).stdout.trim();
  try {
    for (const [what, name] of userNames) {
      const folder = name.split("\\")[0];
      await t.test(`profile: ${what}`, async () => {
        const before = readdirSync(users);
        setLocalAppData(`C:\\users\\${name}\\AppData\\Local`);
        try {
          const stateFile = path.join(users, ...name.split("\\"), "AppData/Local/Veltrix/Service/service-auth-state.json");
          await keepsTheStateIn(stateFile, { VELTRIX_SERVICE_STATE_DIR: "", LOCALAPPDATA: "" }, site);
          assert.deepEqual(readdirSync(users).sort(), [...before, folder].sort());
        } finally {
          setLocalAppData(localAppData);
          rmSync(path.join(users, folder), { recursive: true, force: true });
        }
      });
      await t.test(`state directory: ${what}`, async () => {
        const parent = temporaryStateDir();
        const stateDir = path.join(parent, ...name.split("\\"));
        await keepsTheStateIn(path.join(stateDir, "service-auth-state.json"), { VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir) }, site);
        assert.deepEqual(readdirSync(parent), [folder]);
      });
    }
  } finally {
    await stop(site);
  }
});

test("a dual-stack client of the same user is served", { timeout }, async (t) => {
  // The service finds such a client's row in the IPv6 table. Wine 8.0 lists it
  // there, established, but names no owning process for IPv6 rows (it reads
  // the wrong column of /proc/net/tcp6 as the socket's inode), so under such a
  // Wine no service can tell whose the client is.
  const probe = runWindowsProgram([path.join(repoRoot, "build/windows/tests/windows/veltrix-wine-relay.exe"), "owner-of-dual-stack"], {
    readOutput: true,
  });
  const row = /dual-stack row: state (\d+) process (\d+)/.exec(probe.stdout);
  assert.ok(row, `the IPv6 table lists the dual-stack connection: ${probe.stdout}`);
  assert.equal(Number(row[1]), 5, "established");
  if (Number(row[2]) === 0) {
    t.skip("this Wine's IPv6 TCP table names no owning process");
    return;
  }
  const relay = await startRelayProcess("dual-stack");
  const stateDir = temporaryStateDir();
  try {
    const service = await whileServing({ VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir), VELTRIX_SERVICE_SITE_URL: "" }, async () => {
      const health = await serviceFetch(serviceUrl + "/health", { via: relay.url });
      assert.equal(health.status, 200, await health.text());
    });
    assert.equal(service.exitStatus, 0);
  } finally {
    await stop(relay);
  }
});

test("replaces a read-only state file on the next save", { timeout }, async () => {
  const stateDir = temporaryStateDir();
  const file = path.join(stateDir, "service-auth-state.json");
  writeFileSync(file, '{"accountUserId": "old"}');
  chmodSync(file, 0o444);
  const env = { VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir), VELTRIX_SERVICE_SITE_URL: "" };
  const service = await whileServing(env, async () => {
    await serviceFetch(serviceUrl + "/api/v1/auth/sign-out", { method: "POST", body: "" });
  });
  assert.equal(service.exitStatus, 0);
  const saved = JSON.parse(readFileSync(file, "utf8"));
  assert.equal(saved.accountUserId, "");
  assert.equal(saved.authState, "signed_out");
  assert.equal(service.output.stderr, startLine);
});

test("a second copy cannot take the port and exits 1", { timeout }, async () => {
  const stateDir = temporaryStateDir();
  const env = { VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir), VELTRIX_SERVICE_SITE_URL: "" };
  const first = await whileServing(env, async () => {
    const second = startWindowsService(env);
    assert.equal(await second.exited, 1);
    // The second line names the copy that holds the port by its process id,
    // where the listener table names the process (Wine's names none).
    const holder = [
      "\\[Kestrava\\] Veltrix Service is already running as process \\d+ on 127\\.0\\.0\\.1:45981; this copy ends\\.",
      "\\[Kestrava\\] Veltrix Service could not tell what holds 127\\.0\\.0\\.1:45981; another copy of the service may be running, or another program listens there\\.",
    ].join("|");
    assert.match(
      second.output.stderr,
      new RegExp(
        "^\\[Kestrava\\] Starting Veltrix Service on http://127\\.0\\.0\\.1:45981\\n" +
          "\\[Kestrava\\] Veltrix Service could not bind to the localhost port\\.\\n(" + holder + ")\\n$",
      ),
    );
    assert.ok((await serviceFetch(serviceUrl + "/health")).ok, "the first copy still serves");
  });
  assert.equal(first.exitStatus, 0);
});

// A redeem endpoint that reads the request whole, then lets `reply` write on the
// raw socket; `sent` counts the bytes that the service took.
async function startRawWebsite() {
  const site = { reply: null, sent: 0 };
  site.write = async (socket, data) => {
    if (socket.destroyed) return false;
    if (!socket.write(data)) await new Promise((resolve) => {
      const done = () => (socket.off("drain", done), socket.off("close", done), resolve());
      socket.on("drain", done).on("close", done);
    });
    if (socket.destroyed) return false;
    site.sent += data.length;
    return true;
  };
  site.server = net.createServer((socket) => {
    socket.on("error", () => {});
    let request = "";
    const onData = (part) => {
      request += part;
      const headEnd = request.indexOf("\r\n\r\n");
      const length = Number(/content-length:\s*(\d+)/i.exec(request)?.[1] ?? 0);
      if (headEnd < 0 || request.length < headEnd + 4 + length) return;
      socket.off("data", onData);
      Promise.resolve(site.reply(socket)).finally(() => socket.end());
    };
    socket.on("data", onData);
  });
  await new Promise((resolve) => site.server.listen(0, "127.0.0.1", resolve));
  site.url = `http://127.0.0.1:${site.server.address().port}`;
  return site;
}

test("a website that floods or drips its redeem reply holds the callback no longer than the redemption's bound", { timeout }, async () => {
  const site = await startRawWebsite();
  const MiB = 1024 * 1024;
  const floods = async (socket) => {
    await site.write(socket, `HTTP/1.1 200 OK\r\nContent-Length: ${200 * MiB}\r\n\r\n`);
    const chunk = " ".repeat(64 * 1024);
    while (site.sent < 200 * MiB && (await site.write(socket, chunk)));
  };
  const drips = async (socket) => {
    await site.write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (await site.write(socket, "   ")) await sleep(20); // 150 B/s: all of it would take 11 minutes
  };
  const stateDir = temporaryStateDir();
  const env = { VELTRIX_SERVICE_STATE_DIR: windowsPath(stateDir), VELTRIX_SERVICE_SITE_URL: site.url };
  const service = await whileServing(env, async () => {
    for (const [name, reply, total] of [["flood", floods, 200 * MiB], ["drip", drips, 100000]]) {
      site.reply = reply;
      site.sent = 0;
      await serviceFetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "" });
      const callback = await serviceFetch(serviceUrl + "/api/v1/auth/callback?handoff=h");
      assert.equal(callback.status, 502, name);
      assert.match(await callback.text(), /<p>Veltrix Service could not reach the website auth handoff endpoint\.<\/p>/);
      assert.ok(site.sent < total, `${name}: the service took all ${site.sent} bytes`);
    }
  }).finally(() => site.server.close());
  assert.equal(service.exitStatus, 0);
});
