// The client package as a TypeScript project takes it: a strict consumer
// (exactOptionalPropertyTypes too), compiled without output, finds the types by file and by package name under
// each module resolution an integrator may have, and the status documents are
// told apart by their authState alone.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import ts from "typescript";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { projectVersion } from "./harness.mjs";

// Packing, installing and compiling take seconds each, npm on a loaded
// machine longer; a test that hangs fails after this long instead of holding the run.
const timeout = 120_000;

const clientDir = fileURLToPath(new URL("../../clients/js", import.meta.url));

// What tsc -p does, in this process: the libraries' declarations are read once
// for every compilation, which on a small machine saves most of the time.
const parsed = new Map();
function compile(dir) {
  const config = ts.getParsedCommandLineOfConfigFile(path.join(dir, "tsconfig.json"), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (diagnostic) => assert.fail(ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n")),
  });
  const host = ts.createCompilerHost(config.options);
  const readSourceFile = host.getSourceFile;
  host.getSourceFile = (fileName, languageVersion, ...rest) => {
    if (!fileName.includes("/typescript/lib/")) return readSourceFile(fileName, languageVersion, ...rest);
    const key = fileName + JSON.stringify(languageVersion);
    if (!parsed.has(key)) parsed.set(key, readSourceFile(fileName, languageVersion, ...rest));
    return parsed.get(key);
  };
  const program = ts.createProgram({ rootNames: config.fileNames, options: config.options, host });
  const diagnostics = [...config.errors, ...ts.getPreEmitDiagnostics(program)];
  return ts.formatDiagnostics(diagnostics, { ...host, getNewLine: () => "\n" });
}

// Uses every export the way an integrator would. Each @ts-expect-error line
// must fail to compile: types that became `any`, or a union that lets a member
// through in the wrong state, make it an error of its own.
const consumer = (specifier) => `
import {
  createClient,
  defaultServiceUrl,
  localNetworkPermission,
  LocalNetworkAccessDeniedError,
  RequestRefusedError,
  ServiceNotRunningError,
  UnexpectedAnswerError,
  type AuthStatus,
  type LocalNetworkPermission,
  type ServiceError,
  type Watch,
} from "${specifier}";

// What an integrator's settings hold: each may be missing.
declare const process: { env: Record<string, string | undefined> };
declare const settings: { timeoutMs?: number; siteBaseUrl?: string; onError?: (error: ServiceError) => void };

const refused = new RequestRefusedError("x", 403, "forbidden");
const refusedWithoutDocument = new RequestRefusedError("x", 411);
const notRunning = new ServiceNotRunningError("x", new Error("the cause"));
const notRunningAlone = new ServiceNotRunningError("x");
const unexpected = new UnexpectedAnswerError("x", 200);
const blocked = new LocalNetworkAccessDeniedError("x", new TypeError("Failed to fetch"));
const failures: ServiceError[] = [refused, refusedWithoutDocument, notRunning, notRunningAlone, unexpected, blocked];
const statusWord: string | undefined = refused.statusWord;
const httpStatus: number = unexpected.status;
const address: "http://127.0.0.1:45981" = defaultServiceUrl;
// @ts-expect-error the refusal needs its status
new RequestRefusedError("x");

function describe(status: AuthStatus): string {
  switch (status.authState) {
    case "signed_out":
      // @ts-expect-error a signed-out document has no sign-in page
      status.signInUrl.length;
      return status.websiteBaseUrl;
    case "sign_in_pending":
      // @ts-expect-error a pending sign-in may come without an account
      status.accountEmail.length;
      return [status.challengeId, status.signInUrl, status.callbackUrl, status.pendingAuthStartedAtUtc, status.pendingAuthExpiresAtUtc].join();
    case "signed_in":
      return [status.accountUserId, status.accountEmail, status.serviceAccessExpiresAtUtc].join();
  }
}

async function integrate(): Promise<Watch> {
  const permission: LocalNetworkPermission = await localNetworkPermission();
  // @ts-expect-error the permission is one of four words
  const misspelt: typeof permission = "allowed";
  const configured = createClient({ serviceUrl: process.env.VELTRIX_SERVICE_URL, timeoutMs: settings.timeoutMs });
  await configured.startSignIn({ siteBaseUrl: settings.siteBaseUrl, openBrowser: undefined });
  configured.watchAuthStatus(() => {}, { onError: settings.onError, minRetryMs: undefined }).stop();
  const service = createClient({ serviceUrl: defaultServiceUrl, timeoutMs: 5000, fetch: (url, init) => fetch(url, init) });
  const health: "ok" = (await service.health()).status;
  const runtime: string = (await service.serviceStatus()).runtime;
  describe(await service.authStatus());
  const started = await service.startSignIn({ siteBaseUrl: "http://127.0.0.1:8787", openBrowser: false });
  if (started.status === "pending") {
    const opened: boolean = started.browserOpened;
    started.signInUrl.length;
  } else {
    started.accountEmail.length;
  }
  const signedOut: "signed_out" = (await service.signOut()).authState;
  return service.watchAuthStatus(
    (status) => {
      if (status.authState === "sign_in_pending") status.signInUrl.length;
      if (status.authState === "signed_in") status.serviceAccessExpiresAtUtc.length;
    },
    {
      onError: (error) => {
        if (error instanceof RequestRefusedError) error.statusWord?.length;
        const name: "ServiceNotRunningError" | "LocalNetworkAccessDeniedError" | "RequestRefusedError" | "UnexpectedAnswerError" =
          error.name;
      },
      minRetryMs: 250,
      maxRetryMs: 2000,
    },
  );
}
integrate().then((watch) => watch.isStreaming() && watch.stop());
export { describe, failures, statusWord, httpStatus, address };
`;

// [module resolution, module, how the consumer imports the client]
const setups = [
  ["nodenext", "nodenext", "file"],
  ["nodenext", "nodenext", "package"],
  ["bundler", "esnext", "file"],
  ["bundler", "esnext", "package"],
  ["node10", "commonjs", "file"],
  ["node10", "commonjs", "package"],
];

// A project of the integrator's with the client installed from its packed tarball.
let project;
before(() => {
  project = mkdtempSync(path.join(tmpdir(), "veltrix-ts-"));
  const packed = execFileSync("npm", ["pack", "--silent", "--pack-destination", project, clientDir], { encoding: "utf8" })
    .trim()
    .split("\n")
    .at(-1);
  writeFileSync(path.join(project, "package.json"), JSON.stringify({ name: "consumer", private: true }));
  execFileSync("npm", ["install", "--no-audit", "--no-fund", "--silent", path.join(project, packed)], { cwd: project });
}, { timeout });

test("the packed client holds the module, its types and nothing else", { timeout }, () => {
  const installed = path.join(project, "node_modules/veltrix-service-client");
  assert.deepEqual(readdirSync(installed).sort(), [
    "package.json",
    "veltrix-service-client.d.mts",
    "veltrix-service-client.mjs",
  ]);
  assert.equal(JSON.parse(readFileSync(path.join(installed, "package.json"), "utf8")).version, projectVersion);
});

test("a strict TypeScript consumer compiles under each module resolution", { timeout }, async (t) => {
  for (const [moduleResolution, module, importedBy] of setups) {
    await t.test(`${moduleResolution}, by ${importedBy}`, () => {
      const dir = mkdtempSync(path.join(project, `${moduleResolution}-${importedBy}-`));
      const specifier =
        importedBy === "package"
          ? "veltrix-service-client"
          : path.relative(dir, path.join(clientDir, "veltrix-service-client.mjs")).split(path.sep).join("/");
      // nodenext reads the consumer's format from its package.json.
      writeFileSync(path.join(dir, "package.json"), JSON.stringify({ private: true, type: module === "commonjs" ? "commonjs" : "module" }));
      writeFileSync(path.join(dir, "consumer.ts"), consumer(specifier));
      writeFileSync(
        path.join(dir, "tsconfig.json"),
        JSON.stringify({
          compilerOptions: {
            strict: true,
            exactOptionalPropertyTypes: true,
            noEmit: true,
            target: "es2022",
            lib: ["es2022", "dom"],
            module,
            moduleResolution,
            types: [],
            noUnusedLocals: false,
          },
          files: ["consumer.ts"],
        }),
      );
      assert.equal(compile(dir), "", `TypeScript ${ts.version} (${moduleResolution}, ${module}, by ${importedBy})`);
    });
  }
});
