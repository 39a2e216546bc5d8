// The Debian package that CPack makes from the release build: what it holds,
// lintian's verdict, the program's hardening, the user unit as systemd reads
// it and the little it exposes, the installed program run the way the unit
// runs it, and a removal that leaves none of its files. systemd itself cannot
// start the unit here: there is no user session; the system calls the program
// makes in a whole sign-in are traced instead and held against the unit's filter.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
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
  ["-rwxr-xr-x", "./usr/libexec/veltrix-service/xdg-open"],
  ["-rw-r--r--", "./usr/share/doc/veltrix-service/README.md"],
  ["-rw-r--r--", "./usr/share/doc/veltrix-service/changelog.gz"],
  ["-rw-r--r--", "./usr/share/doc/veltrix-service/copyright"],
  ["-rw-r--r--", "./usr/share/man/man1/veltrix-service.1.gz"],
];
// The highest exposure `systemd-analyze security` may give the unit.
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

test("holds the program, its user unit and xdg-open, README, copyright and changelog, with computed Depends", { timeout }, () => {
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

test("lintian reports no tag at any level, pedantic and experimental included", { timeout }, () => {
  const result = spawnSync("lintian", ["--pedantic", "--display-info", "--display-experimental", deb], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stdout + result.stderr);
  assert.equal(result.stdout.trim(), "", "lintian's tags");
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

test(`the user unit's exposure is at most ${highestExposure}`, { timeout }, () => {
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

test("dpkg -i installs a unit systemd accepts and a program that signs in as the unit runs it; dpkg -r and -P remove it", { ...asRoot, timeout }, async () => {
  const installed = await dpkg("-i", deb);
  assert.equal(installed.status, 0, installed.stderr);

  // The user manager's view, without a user session: a runtime directory of our own.
  const runtimeDir = temporaryDir("runtime");
  chmodSync(runtimeDir, 0o700);
  const verified = spawnSync("systemd-analyze", ["--user", "verify", "veltrix-service.service"], {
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

  // A removal masks the unit for every user, as Debian's helpers do for user
  // units; a purge takes the mask and its record back.
  const mask = "/etc/systemd/user/veltrix-service.service";
  assert.equal(readlinkOrNothing(mask), "/dev/null", "masked after removal");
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

// What deb-systemd-helper keeps about the unit for all users.
const helperTraces = () => [
  "/etc/systemd/user/veltrix-service.service",
  "/etc/systemd/user/default.target.wants/veltrix-service.service",
  "/var/lib/systemd/deb-systemd-user-helper-masked/veltrix-service.service",
  "/var/lib/systemd/deb-systemd-user-helper-enabled/veltrix-service.service.dsh-also",
];
