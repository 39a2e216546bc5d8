// The Windows installer under Wine: a silent install for the current user, its
// files and registry entries, the service it starts, an install over the running
// service, the start entry that starts it at sign-in, and a silent uninstall
// that keeps the user's state file. The service started from the start entry
// writes its lines to service.log beside the state file.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { isListening, projectVersion, serviceUrl, waitFor } from "../browser/harness.mjs";
import { makePrefix, prefix, repoRoot, runWindowsProgram, serviceFetch, startRelay, stopRelay, unixPath } from "./wine-support.mjs";

// Wine starts slowly, and a test waits up to a minute for each step of the
// installed service; one that hangs fails after this long instead of holding the run.
const timeout = 300_000;

const buildDir = path.join(repoRoot, "build/windows");
const installer = path.join(buildDir, `packaging/veltrix-service-${projectVersion}-setup.exe`);
const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const uninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltrix Service";
const entryName = "Veltrix Service";
// What the started service reads from its environment: nothing but Windows' own.
const serviceEnv = { VELTRIX_SERVICE_STATE_DIR: "", VELTRIX_SERVICE_SITE_URL: "", LOCALAPPDATA: "" };

// The values of a registry key, by name; undefined when the key is missing.
function registryValues(key) {
  const result = runWindowsProgram(["reg", "query", key], { readOutput: true });
  if (result.status !== 0) return undefined;
  const values = {};
  for (const line of result.stdout.split(/\r?\n/)) {
    const match = /^ {4}(.+?) {4}REG_\w+ {4}(.*)$/.exec(line);
    if (match) values[match[1]] = match[2];
  }
  return values;
}

// Windows paths under the user's local application data, known once the prefix is made.
let installDir, launcher, stateFile, serviceLog;

// Windows opens a console window for a console program, none for a GUI one.
function peSubsystem(file) {
  const bytes = readFileSync(file);
  const peHeader = bytes.readUInt32LE(0x3c);
  return bytes.readUInt16LE(peHeader + 4 + 20 + 68);
}
const guiSubsystem = 2;

// Wine runs each Windows program as a Linux process whose command line starts
// with the program's Windows path; other prefixes may run one of the same path.
function processIds(windowsProgram) {
  const inThisPrefix = (pid) => {
    try {
      return (
        readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === windowsProgram &&
        readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`WINEPREFIX=${prefix}`)
      );
    } catch {
      return false;
    }
  };
  return readdirSync("/proc").filter((name) => /^\d+$/.test(name) && inThisPrefix(name));
}

const serves = async () => (await isListening(45981)) && (await serviceFetch(serviceUrl + "/health")).ok;
const waitForServing = () => waitFor(serves, "the installed service", 60000);
const waitForStopped = () => waitFor(async () => !(await isListening(45981)), "the service to stop", 30000);

// What an interrupted run leaves: a running service, files, registry entries.
// Every copy of the service in this prefix is the tests' own.
function removeInstallation() {
  runWindowsProgram(["taskkill", "/F", "/IM", "veltrix-service.exe"]);
  rmSync(unixPath(installDir), { recursive: true, force: true });
  runWindowsProgram(["reg", "delete", runKey, "/v", entryName, "/f"]);
  runWindowsProgram(["reg", "delete", uninstallKey, "/f"]);
}

before(() => {
  makePrefix();
  const localAppData = runWindowsProgram(["cmd", "/c", "echo %LOCALAPPDATA%"], { readOutput: true }).stdout.trim();
  installDir = `${localAppData}\\Programs\\Veltrix Service`;
  launcher = `${installDir}\\veltrix-service-launcher.exe`;
  stateFile = path.join(unixPath(localAppData), "Veltrix/Service/service-auth-state.json");
  serviceLog = path.join(path.dirname(stateFile), "service.log");
  removeInstallation();
}, { timeout });
after(removeInstallation, { timeout });
before(startRelay, { timeout });
after(stopRelay, { timeout });

test("installs silently for the current user, without an administrator, and starts the service", { timeout }, async () => {
  // The manifest tells Windows to run the installer with the user's own rights.
  assert.ok(readFileSync(installer).includes('level="asInvoker"'), "the installer asks for no elevation");
  assert.equal(runWindowsProgram([installer, "/S"], { env: serviceEnv }).status, 0);

  const dir = installDir;
  assert.deepEqual(readdirSync(unixPath(dir)).sort(), [
    "copyright.txt",
    "uninstall.exe",
    "veltrix-service-launcher.exe",
    "veltrix-service.exe",
  ]);
  assert.ok(
    readFileSync(unixPath(`${dir}\\veltrix-service.exe`)).equals(readFileSync(path.join(buildDir, "service/veltrix-service.exe"))),
  );
  assert.equal(peSubsystem(unixPath(launcher)), guiSubsystem, "the start entry opens no console window");

  assert.equal(registryValues(runKey)?.[entryName], `"${launcher}"`);
  const { EstimatedSize, ...entry } = registryValues(uninstallKey) ?? {};
  assert.match(EstimatedSize, /^0x[0-9a-f]+$/);
  assert.deepEqual(entry, {
    DisplayIcon: `${dir}\\veltrix-service.exe`,
    DisplayName: "Veltrix Service",
    DisplayVersion: projectVersion,
    InstallLocation: dir,
    NoModify: "0x1",
    NoRepair: "0x1",
    Publisher: "Veltrix",
    QuietUninstallString: `"${dir}\\uninstall.exe" /S`,
    UninstallString: `"${dir}\\uninstall.exe"`,
  });
  await waitForServing();
});

test("installing again stops the running service, replaces it and starts the new one", { timeout }, async () => {
  const service = `${installDir}\\veltrix-service.exe`;
  const [running] = processIds(service);
  assert.ok(running, "the service runs");
  assert.equal(runWindowsProgram([installer, "/S"], { env: serviceEnv }).status, 0);
  await waitFor(() => {
    const now = processIds(service);
    return Promise.resolve(now.length === 1 && now[0] !== running);
  }, "one new copy of the service");
  await waitForServing();
});

test("the start entry starts the service again after a stop", { timeout }, async () => {
  assert.equal(runWindowsProgram([launcher, "--stop"]).status, 0);
  await waitForStopped();

  const command = /^"([^"]+)"$/.exec(registryValues(runKey)[entryName]);
  assert.equal(runWindowsProgram([command[1]], { env: serviceEnv }).status, 0);
  await waitForServing();
  const started = await (await serviceFetch(serviceUrl + "/api/v1/auth/sign-in/start", { method: "POST", body: "" })).json();
  assert.match(readFileSync(stateFile, "utf8"), new RegExp(`"challengeId": "${started.challengeId}"`));
});

test("the start entry fails when the port is taken, and the log beside the state file says why", { timeout }, async () => {
  await waitForServing();
  // A log past 1 MiB becomes service.log.1 at the next start, replacing the older one.
  const full = "[Kestrava] an earlier line\n".repeat(40000);
  writeFileSync(serviceLog, full);
  writeFileSync(serviceLog + ".1", "the oldest log\n");

  const command = /^"([^"]+)"$/.exec(registryValues(runKey)[entryName]);
  const entry = runWindowsProgram([command[1]], { env: serviceEnv });
  assert.notEqual(entry.status, 0, "the launcher reports the failure");
  assert.equal(readFileSync(serviceLog + ".1", "utf8"), full);
  assert.equal(
    readFileSync(serviceLog, "utf8"),
    "[Kestrava] Starting Veltrix Service on http://127.0.0.1:45981\n" +
      "[Kestrava] Veltrix Service could not bind to the localhost port.\n" +
      // Wine's listener table names no process: the service cannot tell which copy holds the port.
      "[Kestrava] Veltrix Service could not tell what holds 127.0.0.1:45981; another copy of the service may be " +
      "running, or another program listens there.\n" +
      "[Kestrava] Veltrix Service ended within a second of its start, with exit status 1.\n",
  );
  assert.ok(await serves(), "the running copy still serves");
});

test("uninstalls silently: stops the service, removes all but the user's state file", { timeout }, async () => {
  const saved = readFileSync(stateFile, "utf8");
  const dir = installDir;
  assert.equal(runWindowsProgram([`${dir}\\uninstall.exe`, "/S"]).status, 0);
  // The uninstaller runs on from a copy of itself, so that it can delete itself.
  await waitFor(() => Promise.resolve(!existsSync(unixPath(dir))), "the program folder to go", 60000);
  await waitForStopped();

  assert.equal(registryValues(runKey)?.[entryName], undefined);
  assert.equal(registryValues(uninstallKey), undefined);
  assert.equal(readFileSync(stateFile, "utf8"), saved);
});
