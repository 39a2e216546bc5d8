// The Debian package that CPack makes from the release build: what it holds,
// lintian's verdict, the user unit as systemd reads it, the installed program
// run the way the unit runs it, and a removal that leaves none of its files.
// systemd itself cannot start the unit here: there is no user session.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { gunzipSync } from "node:zlib";
import { buildDir, isListening, projectVersion, serviceUrl, startProcess, stop, waitFor } from "../browser/harness.mjs";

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
];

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
  if (asRoot.skip === undefined && isInstalled()) await dpkg("-r", packageName);
});

test("holds the program, its user unit and xdg-open, README, copyright and changelog, with computed Depends", () => {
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

test("lintian reports no error", () => {
  const result = spawnSync("lintian", ["--fail-on", "error", deb], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test("dpkg -i installs a unit systemd accepts and a program that serves as the unit runs it; dpkg -r removes it", asRoot, async () => {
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
  const unit = readFileSync(unitFile, "utf8");
  const stateHome = temporaryDir("state-home");
  const environment = Object.fromEntries(
    [...unit.matchAll(/^Environment=([^=]+)=(.*)$/gm)].map(([, name, value]) => [name, value.replaceAll("%S", stateHome)]),
  );
  const stubDir = temporaryDir("stub");
  const recorded = path.join(stubDir, "systemd-run.args");
  writeFileSync(path.join(stubDir, "systemd-run"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${recorded}'\n`, { mode: 0o755 });
  const service = startProcess(/^ExecStart=(.*)$/m.exec(unit)[1], [], {
    ...environment,
    PATH: `${stubDir}:${environment.PATH}`,
    VELTRIX_SERVICE_SITE_URL: "",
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
  } finally {
    await stop(service);
  }
  const stateFile = path.join(stateHome, "veltrix-service/service-auth-state.json");
  assert.match(readFileSync(stateFile, "utf8"), new RegExp(`"challengeId": "${started.challengeId}"`));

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
});
