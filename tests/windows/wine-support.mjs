// Running the Windows programs under Wine, shared by the Windows tests.
import { existsSync } from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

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
