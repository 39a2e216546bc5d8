// The Debian package that CPack makes from the release build: what it holds,
// lintian's verdict, the program's hardening, the user units as systemd reads
// them and the little the service unit exposes, the installed program run the
// way the unit runs it, the installed units under a user manager, and a
// removal that leaves none of its files. The system calls the program makes in
// a whole sign-in are traced and held against the unit's filter, which the
// user manager's run would only show as a failure somewhere.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmdirSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { gunzipSync } from "node:zlib";
import {
  buildDir,
  isListening,
  projectVersion,
  serviceUrl,
  startProcess,
  startWebsite,
  stop,
  waitFor,
} from "../browser/harness.mjs";

// dpkg may wait five minutes for another apt's lock (dpkg below), and lintian
// takes a while; a test that hangs fails after this long instead of holding the run.
const timeout = 600_000;

const packageName = "veltrix-service";
const architecture = execFileSync("dpkg", ["--print-architecture"], { encoding: "utf8" }).trim();
const deb = path.join(buildDir, `${packageName}_${projectVersion}_${architecture}.deb`);
const unitFile = "/usr/lib/systemd/user/veltrix-service.service";
const asRoot = process.getuid() === 0 ? {} : { skip: "installing a package needs root" };

const expectedFiles = [
  ["-rwxr-xr-x", "./usr/bin/veltrix-service"],
  ["-rw-r--r--", "./usr/lib/systemd/user/veltrix-service.service"],
  ["-rw-r--r--", "./usr/lib/systemd/user/veltrix-service.socket"],
  ["-rwxr-xr-x", "./usr/libexec/veltrix-service/xdg-open"],
  ["-rw-r--r--", "./usr/share/doc/veltrix-service/README.md"],
  ["-rw-r--r--", "./usr/share/doc/veltrix-service/changelog.gz"],
  ["-rw-r--r--", "./usr/share/doc/veltrix-service/copyright"],
  ["-rw-r--r--", "./usr/share/man/man1/veltrix-service.1.gz"],
];
// The highest exposure `systemd-analyze security` may give the service unit.
const highestExposure = 2.5;

function temporaryDir(name) {
  return mkdtempSync(path.join(tmpdir(), `veltrix-${name}-`));
}

// Another apt or dpkg run on the machine may hold dpkg's lock for a while.
async function dpkg(...args) {
  const deadline = Date.now() + 300000;
  for (;;) {
    const result = spawnSync("dpkg", args, { encoding: "utf8" });
    if (result.status === 0 || !/lock/.test(result.stderr) || Date.now() > deadline) return result;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const isInstalled = () => spawnSync("dpkg-query", ["-W", packageName], { stdio: "ignore" }).status === 0;

after(async () => {
  if (asRoot.skip === undefined && isInstalled()) await dpkg("-P", packageName);
}, { timeout });

test("holds the program, its user units and xdg-open, README, copyright and changelog, with computed Depends", { timeout }, () => {
  const entries = execFileSync("dpkg-deb", ["-c", deb], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => {
      const [mode, owner, , , , name] = line.split(/\s+/);
      return { mode, owner, name };
    });
  const files = entries.filter((entry) => !entry.mode.startsWith("d"));
  assert.deepEqual(
    files.map((entry) => [entry.mode, entry.name]),
    expectedFiles,
  );
  for (const entry of entries) {
    assert.equal(entry.owner, "root/root", entry.name);
    if (entry.mode.startsWith("d")) assert.equal(entry.mode, "drwxr-xr-x", entry.name);
  }

  // dpkg-shlibdeps names each library the program links, with the version it needs.
  const depends = execFileSync("dpkg-deb", ["-f", deb, "Depends"], { encoding: "utf8" });
  for (const library of ["libc6", "libcurl4", "libstdc++6"]) assert.ok(depends.includes(`${library} (>= `), depends);

  const unpacked = temporaryDir("deb");
  execFileSync("dpkg-deb", ["-x", deb, unpacked]);
  const changelog = gunzipSync(readFileSync(path.join(unpacked, "usr/share/doc/veltrix-service/changelog.gz")));
  assert.ok(changelog.toString().startsWith(`${packageName} (${projectVersion}) `), "the newest entry is this version");
});

// lintian spell-checks every run of printable bytes in the program, machine
// code included: a "word" it flags that no text of ours holds is a run of
// instruction bytes, which the next change of the code moves.
function isWordOfOurs(word) {
  const found = spawnSync("git", ["-C", fileURLToPath(new URL("../..", import.meta.url)), "grep", "-q", "-w", "-F", word, "--", ":!build"]);
  return found.status === 0;
}

test("lintian reports no tag at any level, pedantic and experimental included, but on machine code", { timeout }, () => {
  const result = spawnSync("lintian", ["--pedantic", "--display-info", "--display-experimental", deb], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stdout + result.stderr);
  const tags = result.stdout
    .trim()
    .split("\n")
    .filter((line) => line !== "")
    .filter((line) => {
      const spelling = /^I: veltrix-service: spelling-error-in-binary (\S+) \S+ \[usr\/bin\/veltrix-service\]$/.exec(line);
      return !spelling || isWordOfOurs(spelling[1]);
    });
  assert.deepEqual(tags, [], "lintian's tags");
});

test("the packaged program has every protection hardening-check knows", { timeout }, () => {
  const unpacked = temporaryDir("hardening");
  execFileSync("dpkg-deb", ["-x", deb, unpacked]);
  const program = path.join(unpacked, "usr/bin/veltrix-service");
  // Debian 12's C start files (crt1.o, crti.o) carry no IBT/SHSTK property, so
  // no program linked there has it, whatever it was compiled with; that the
  // program's own code was compiled with -fcf-protection shows in its branch
  // targets instead: thousands of endbr64, where a program compiled without it
  // has the start files' two or three.
  const result = spawnSync("hardening-check", ["--verbose", "--nocfprotection", program], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stdout + result.stderr);
  const missing = result.stdout
    .split("\n")
    .filter((line) => /^ \S.*: /.test(line) && !/: yes/.test(line) && !/^ Control flow integrity:/.test(line));
  assert.deepEqual(missing, [], result.stdout);
  const disassembly = execFileSync("objdump", ["-d", program], { encoding: "utf8", maxBuffer: 1 << 30 });
  assert.ok((disassembly.match(/\bendbr64\b/g) ?? []).length > 1000, "branch targets marked with endbr64");
});

test(`the service unit's exposure is at most ${highestExposure}`, { timeout }, () => {
  const runtimeDir = temporaryDir("runtime");
  chmodSync(runtimeDir, 0o700);
  const unpacked = temporaryDir("unit");
  execFileSync("dpkg-deb", ["-x", deb, unpacked]);
  const result = spawnSync(
    "systemd-analyze",
    ["security", "--offline=true", "--user", path.join(unpacked, unitFile.slice(1))],
    { encoding: "utf8", env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir } },
  );
  const overall = /Overall exposure level for \S+: ([\d.]+)/.exec(result.stdout);
  assert.ok(overall, result.stdout + result.stderr);
  assert.ok(Number(overall[1]) <= highestExposure, `exposure ${overall[1]}:\n${result.stdout}`);
});

// The system calls a set of systemd-analyze's (@system-service), its nested
// sets expanded.
function systemCallSet(name) {
  const groups = new Map();
  let group;
  const listing = execFileSync("systemd-analyze", ["syscall-filter"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  for (const line of listing.split("\n")) {
    if (/^@\S+$/.test(line)) groups.set((group = line), []);
    else if (group && /^\s+[@\w]/.test(line)) groups.get(group).push(line.trim());
  }
  const expand = (set) => (groups.get(set) ?? []).flatMap((entry) => (entry.startsWith("@") ? expand(entry) : [entry]));
  return new Set(expand(name));
}

// The names of the system calls in an strace log.
function tracedSystemCalls(log) {
  return new Set([...readFileSync(log, "utf8").matchAll(/^\d+\s+(\w+)\(/gm)].map(([, name]) => name));
}

test("dpkg -i installs units systemd accepts and a program that signs in as the unit runs it; dpkg -r and -P remove it", { ...asRoot, timeout }, async () => {
  const installed = await dpkg("-i", deb);
  assert.equal(installed.status, 0, installed.stderr);

  // The user manager's view, without a user session: a runtime directory of our own.
  const runtimeDir = temporaryDir("runtime");
  chmodSync(runtimeDir, 0o700);
  const verified = spawnSync("systemd-analyze", ["--user", "verify", "veltrix-service.socket", "veltrix-service.service"], {
    encoding: "utf8",
    env: { ...process.env, XDG_RUNTIME_DIR: runtimeDir },
  });
  assert.equal(verified.status, 0, verified.stderr);
  assert.equal(verified.stdout + verified.stderr, "", "systemd-analyze has no remark");

  // The unit's command and environment, %S being the user's state directory;
  // a stand-in systemd-run on the PATH records what the user manager is asked.
  // strace records every system call of the program and of what it starts.
  const unit = readFileSync(unitFile, "utf8");
  const stateHome = temporaryDir("state-home");
  const environment = Object.fromEntries(
    [...unit.matchAll(/^Environment=([^=]+)=(.*)$/gm)].map(([, name, value]) => [name, value.replaceAll("%S", stateHome)]),
  );
  const stubDir = temporaryDir("stub");
  const recorded = path.join(stubDir, "systemd-run.args");
  writeFileSync(path.join(stubDir, "systemd-run"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${recorded}'\n`, { mode: 0o755 });
  const site = await startWebsite();
  const trace = path.join(stubDir, "strace.log");
  const traced = startProcess("strace", ["-f", "-qq", "-o", trace, /^ExecStart=(.*)$/m.exec(unit)[1]], {
    ...environment,
    PATH: `${stubDir}:${environment.PATH}`,
    VELTRIX_SERVICE_SITE_URL: site.url,
  });
  let started;
  try {
    await waitFor(async () => (await isListening(45981)) && (await fetch(serviceUrl + "/health")).ok, "the service");
    const answer = await fetch(serviceUrl + "/api/v1/auth/sign-in/start", {
      method: "POST",
      body: JSON.stringify({ openBrowser: true }),
    });
    started = await answer.json();
    assert.equal(started.browserOpened, true);
    const args = await waitFor(() => Promise.resolve(existsSync(recorded) && readFileSync(recorded, "utf8")), "xdg-open");
    const argv = args.trimEnd().split("\n");
    assert.ok(argv.includes("--user"), args);
    assert.deepEqual(argv.slice(-2), ["/usr/bin/xdg-open", started.signInUrl]);

    const submitted = await fetch(site.url + "/auth/service/complete", {
      method: "POST",
      body: new URLSearchParams({ challenge: started.challengeId, email: "ada@example.com" }),
      redirect: "manual",
    });
    const completed = await fetch(submitted.headers.get("location"));
    assert.match(await completed.text(), /<title>Veltrix Sign-In Complete<\/title>/);
    const status = await (await fetch(serviceUrl + "/api/v1/auth/status")).json();
    assert.equal(status.authState, "signed_in");
  } finally {
    // The service is strace's child; strace passes its exit status on.
    const { pid } = traced.child;
    const service = Number(readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(" ")[0]);
    if (service) process.kill(service, "SIGTERM");
    assert.equal(await traced.exited, 0, traced.output.stderr);
    await stop(site);
  }
  const stateFile = path.join(stateHome, "veltrix-service/service-auth-state.json");
  assert.match(readFileSync(stateFile, "utf8"), /"accountEmail": "ada@example.com"/);

  // The unit's SystemCallFilter=@system-service answers any other call with
  // EPERM, which would break the sign-in somewhere.
  const allowed = systemCallSet("@system-service");
  const used = tracedSystemCalls(trace);
  assert.ok((used.has("accept4") || used.has("accept")) && used.has("connect") && used.has("rename"), [...used].join(" "));
  assert.deepEqual([...used].filter((name) => !allowed.has(name)), [], "system calls outside @system-service");

  const listed = execFileSync("dpkg-query", ["-L", packageName], { encoding: "utf8" }).trim().split("\n");
  const removed = await dpkg("-r", packageName);
  assert.equal(removed.status, 0, removed.stderr);
  const own = listed.filter((name) => name.includes(packageName));
  assert.deepEqual(
    expectedFiles.map(([, name]) => name.slice(1)).filter((name) => !own.includes(name)),
    [],
    "dpkg lists every file of the package",
  );
  assert.deepEqual(own.filter((name) => existsSync(name)), []);

  // A removal masks the units for every user, as Debian's helpers do for user
  // units; a purge takes the masks and their records back.
  for (const unit of ["veltrix-service.socket", "veltrix-service.service"]) {
    assert.equal(readlinkOrNothing(`/etc/systemd/user/${unit}`), "/dev/null", `${unit} masked after removal`);
  }
  const purged = await dpkg("-P", packageName);
  assert.equal(purged.status, 0, purged.stderr);
  assert.deepEqual(helperTraces().filter((name) => existsSync(name) || readlinkOrNothing(name)), []);
});

const readlinkOrNothing = (name) => {
  try {
    return readlinkSync(name);
  } catch {
    return undefined;
  }
};

// What deb-systemd-helper keeps about the units for all users.
const helperTraces = () => [
  "/etc/systemd/user/veltrix-service.service",
  "/etc/systemd/user/default.target.wants/veltrix-service.service",
  "/var/lib/systemd/deb-systemd-user-helper-masked/veltrix-service.service",
  "/var/lib/systemd/deb-systemd-user-helper-enabled/veltrix-service.service.dsh-also",
  "/etc/systemd/user/veltrix-service.socket",
  "/etc/systemd/user/sockets.target.wants/veltrix-service.socket",
  "/var/lib/systemd/deb-systemd-user-helper-masked/veltrix-service.socket",
  "/var/lib/systemd/deb-systemd-user-helper-enabled/veltrix-service.socket.dsh-also",
];

// The user manager a login starts, run as root over the installed units. No
// systemd runs as PID 1 here, so it runs in a mount namespace of its own with
// what a booted system has in /run/systemd: system/, which tells systemd that
// it runs, and the nodes in inaccessible/ that a sandbox mounts over the files
// it hides (the service unit's ProtectKernelTunables= and ProtectKernelLogs=
// fail without them), which PID 1 makes at boot and the manager makes in its
// runtime directory as it starts. It has a cgroup of its own, so that it takes
// none of the machine's processes for its own, and a home of its own.
async function startUserManager() {
  const home = temporaryDir("home");
  const runtimeDir = temporaryDir("runtime");
  chmodSync(runtimeDir, 0o700);
  const cgroupRoot = execFileSync("findmnt", ["-nr", "-t", "cgroup2", "-o", "TARGET"], { encoding: "utf8" }).split("\n")[0];
  const cgroup = path.join(cgroupRoot, path.basename(home));
  mkdirSync(cgroup);
  const script =
    `echo $$ > '${cgroup}/cgroup.procs' && mount -t tmpfs tmpfs /run/systemd && ` +
    "mkdir /run/systemd/system /run/systemd/inaccessible && exec /lib/systemd/systemd --user";
  const manager = startProcess("unshare", ["--mount", "--propagation", "private", "sh", "-c", script], {
    HOME: home,
    XDG_RUNTIME_DIR: runtimeDir,
  });
  const inNamespace = (command, ...args) =>
    spawnSync("nsenter", ["--target", String(manager.child.pid), "--mount", "--", command, ...args], {
      encoding: "utf8",
      env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtimeDir },
      timeout: 120_000,
    });
  const systemctl = (...args) => inNamespace("systemctl", "--user", ...args);
  const stop = async () => {
    manager.child.kill("SIGTERM");
    await manager.exited;
    removeCgroup(cgroup);
  };
  try {
    await waitFor(
      () => Promise.resolve(["running", "degraded"].includes(systemctl("is-system-running").stdout.trim())),
      "the user manager",
    );
    const nodes = inNamespace("mount", "--bind", path.join(runtimeDir, "systemd/inaccessible"), "/run/systemd/inaccessible");
    assert.equal(nodes.status, 0, nodes.stderr);
  } catch (error) {
    await stop();
    throw error;
  }
  // One property of a unit, as the manager has it now.
  const property = (unit, name) => systemctl("show", "--property", name, "--value", unit).stdout.trim();
  return { home, systemctl, property, stop };
}

function removeCgroup(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) removeCgroup(path.join(dir, entry.name));
  }
  rmdirSync(dir);
}

// What a systemctl call printed, for a failed assertion.
const said = (result) => `${result.stdout}${result.stderr}`;

// GET /health on a connection of its own (fetch would reuse one that a killed
// service left behind): its status code; a refused connection rejects.
function health() {
  return new Promise((resolve, reject) => {
    http
      .get(serviceUrl + "/health", { agent: false }, (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
      })
      .on("error", reject);
  });
}

async function installWithPortFree() {
  const installed = await dpkg("-i", deb);
  assert.equal(installed.status, 0, installed.stderr);
  assert.equal(await isListening(45981), false, "nothing else listens on port 45981");
}

test("under a user manager the socket unit answers through the service it starts, keeps a request made while the service restarts after kill -9 for the restarted one, and listens on when the service stops", { ...asRoot, timeout }, async () => {
  await installWithPortFree();
  const { systemctl, property, stop } = await startUserManager();
  try {
    const started = systemctl("start", "veltrix-service.socket");
    assert.equal(started.status, 0, said(started));
    assert.equal(property("veltrix-service.service", "ActiveState"), "inactive", "nothing starts the service before a connection");
    assert.equal(await health(), 200);

    const killed = Number(property("veltrix-service.service", "MainPID"));
    assert.ok(killed > 0, "the service runs");
    process.kill(killed, "SIGKILL");
    await waitFor(() => Promise.resolve(!existsSync(`/proc/${killed}`)), "the killed service to be gone");
    assert.equal(await health(), 200, "answered after the restart, not refused");
    const restarted = Number(property("veltrix-service.service", "MainPID"));
    assert.ok(restarted > 0 && restarted !== killed, `the restarted service answered (${killed}, then ${restarted})`);
    assert.equal(property("veltrix-service.service", "NRestarts"), "1");

    const stopped = systemctl("stop", "veltrix-service.service");
    assert.equal(stopped.status, 0, said(stopped));
    assert.equal(property("veltrix-service.service", "ActiveState"), "inactive");
    assert.equal(property("veltrix-service.socket", "ActiveState"), "active");
    assert.equal(await health(), 200, "a connection after the stop starts the service again");
  } finally {
    await stop();
  }
});

test("an enablement of the service alone, as made before the socket unit, serves with the session once another program lets go of the port it held at login", { ...asRoot, timeout }, async () => {
  await installWithPortFree();
  const { home, systemctl, property, stop } = await startUserManager();
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(45981, "127.0.0.1", resolve));
  try {
    const wants = path.join(home, ".config/systemd/user/default.target.wants");
    mkdirSync(wants, { recursive: true });
    symlinkSync(unitFile, path.join(wants, "veltrix-service.service"));
    const reloaded = systemctl("daemon-reload");
    assert.equal(reloaded.status, 0, said(reloaded));
    // What a login starts.
    const login = systemctl("start", "default.target");
    assert.equal(login.status, 0, said(login));
    await waitFor(() => Promise.resolve(Number(property("veltrix-service.service", "NRestarts")) >= 1), "a try on the held port");
    assert.equal(property("veltrix-service.socket", "ActiveState"), "failed", "the socket unit could not bind the held port");

    await new Promise((resolve) => holder.close(resolve));
    assert.equal(await waitFor(() => health(), "the service once the port is free"), 200);
  } finally {
    if (holder.listening) holder.close();
    await stop();
  }
});
