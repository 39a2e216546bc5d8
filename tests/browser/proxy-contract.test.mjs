// The API through a validating proxy built from api/openapi.yaml, as an
// integrator would put one in front of the service: Prism, with --errors (an
// answer that breaks the document becomes Prism's own error) and --cors=false
// (the service's cross-origin headers pass as they are). Every route's main
// answers and every refusal must come through unchanged: the status and body
// the service gives, never one of Prism's (a 500 for an answer the document
// does not allow, a 405 for an undescribed method, a 422 for a request it finds
// invalid, a 404 for an unknown route).
//
// Left out:
// - the main answers that say why in notThroughProxy (main-answers.mjs), each
//   for a limit of Prism (5.16) and not of the document: the event stream's
//   200 (its 503 is an ordinary answer and is driven), and HEAD of a route
//   that answers JSON (the 200s, a 403); HEAD of the stream, the 405 of the
//   callback and the 404 have no JSON type and are driven;
// - refusals of requests that the document itself does not allow (a body on
//   GET, a method it does not know): the proxy refuses those on its own (422,
//   405) before the service sees them, as a validating proxy should;
// - a request that the proxy passes on framed otherwise than it came
//   (throughProxy says how): the service's own answer to what it gets must
//   come through.
// JSON passes through Prism re-serialised, so JSON bodies compare as documents.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { ServiceNotRunningError, createClient } from "../../clients/js/veltrix-service-client.mjs";
import { holdEveryStream, serviceUrl, startService, startWebsite, stop, waitFor } from "./harness.mjs";
import { callbackPath, completedCallback, eventsPath, mainAnswers } from "./main-answers.mjs";

// Each test takes seconds, but starting Prism may take up to a minute
// (startPrism); one that hangs fails after this long instead of holding the run.
const timeout = 120_000;

const documentPath = fileURLToPath(new URL("../../api/openapi.yaml", import.meta.url));
const prismBinary = fileURLToPath(new URL("node_modules/.bin/prism", import.meta.url));
const foreignPage = "https://elsewhere.example";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Prism from the document: `proxy` in front of the service, or its `mock`.
async function startPrism(mode, ...args) {
  const port = await freePort();
  const child = spawn(
    prismBinary,
    [mode, "--host", "127.0.0.1", "--port", String(port), ...args, documentPath, ...(mode === "proxy" ? [serviceUrl] : [])],
    { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, NO_COLOR: "1" } },
  );
  const output = { text: "" };
  child.stdout.on("data", (chunk) => (output.text += chunk));
  child.stderr.on("data", (chunk) => (output.text += chunk));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  await waitFor(() => Promise.resolve(/listening on/i.test(output.text)), `Prism to listen\n${output.text}`, 60000);
  return { child, exited, output, port };
}

// One request on a connection of its own, to the service or the proxy.
function send(port, { method, path, headers = {}, body, chunked }) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: "127.0.0.1",
      port,
      method,
      path,
      agent: false,
      headers: {
        ...headers,
        ...(body !== undefined ? { "Content-Length": Buffer.byteLength(body) } : {}),
        ...(chunked !== undefined ? { "Transfer-Encoding": "chunked" } : {}),
      },
    });
    request.on("response", (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
    });
    // A refusal may close the connection while a body is still going out.
    request.on("error", (error) => (request.res ? undefined : reject(error)));
    if (chunked !== undefined) request.write(chunked);
    request.end(body);
  });
}

let site;
let service;
let proxy;

// What Prism answers of its own carries a problem document.
function assertFromService(row, answer) {
  assert.ok(
    !/problem\+json/.test(answer.headers["content-type"] ?? ""),
    `${row.name}: Prism answered ${answer.status} itself: ${answer.body}`,
  );
  assert.equal(answer.status, row.status, `${row.name}: ${answer.body}`);
  assert.equal(answer.headers["sl-violations"], undefined, `${row.name}: ${answer.headers["sl-violations"]}`);
}

// ---- The tables -------------------------------------------------------------

// Refusals and errors: each is sent to the service and through the proxy, and
// the two answers must agree.
const refusals = [
  { name: "403, a page of a foreign origin", method: "GET", path: "/api/v1/auth/status", headers: { Origin: foreignPage }, status: 403 },
  { name: "403, a foreign origin's POST", method: "POST", path: "/api/v1/auth/sign-out", headers: { Origin: foreignPage }, body: "", status: 403 },
  {
    name: "403, a preflight from a foreign origin",
    method: "OPTIONS",
    path: "/api/v1/auth/sign-in/start",
    headers: { Origin: foreignPage, "Access-Control-Request-Method": "POST" },
    status: 403,
  },
  { name: "403, an escaped line break in the origin, taken as sent", method: "GET", path: "/health", headers: { Origin: "http://localhost%0d%0aX-Evil: 1" }, status: 403 },
  {
    name: "411, a chunked body",
    method: "POST",
    path: "/api/v1/auth/sign-out",
    chunked: "{}",
    status: 411,
    // The request Prism sends on is framed both ways, which RFC 9112 lets a
    // server refuse and strict parsers do: the service's 400 comes through.
    throughProxy: { status: 400, why: "Prism passes a chunked body on with a Content-Length beside its Transfer-Encoding" },
  },
  {
    name: "413, a body over 1 MiB",
    method: "POST",
    path: "/api/v1/auth/sign-in/start",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ siteBaseUrl: "x".repeat(1024 * 1024) }),
    status: 413,
  },
  { name: "414, a request target over 8 KiB", method: "GET", path: "/health?x=" + "a".repeat(9000), status: 414 },
  { name: "431, a header line over 8 KiB", method: "GET", path: "/health", headers: { "X-Note": "a".repeat(9000) }, status: 431 },
  {
    name: "415, a compressed body",
    method: "POST",
    path: "/api/v1/auth/sign-in/start",
    headers: { "Content-Type": "application/json", "Content-Encoding": "gzip" },
    body: "{}",
    status: 415,
  },
  { name: "405, HEAD of the callback", method: "HEAD", path: callbackPath + "?handoff=x", status: 405 },
  { name: "404, POST on a GET route", method: "POST", path: "/health", body: "", status: 404 },
  { name: "404, GET on a POST route", method: "GET", path: "/api/v1/auth/sign-out", status: 404 },
  { name: "404, HEAD on a POST route", method: "HEAD", path: "/api/v1/auth/sign-in/start", status: 404 },
  { name: "503, the event stream with every place taken", method: "GET", path: eventsPath, before: holdEveryStream, status: 503 },
];

// ---- The tests --------------------------------------------------------------

before(async () => {
  site = await startWebsite();
  service = await startService(site.url);
  proxy = await startPrism("proxy", "--errors", "--cors=false");
}, { timeout });
after(async () => stop(...[proxy, service, site].filter(Boolean)), { timeout });

// The main answers are sent through the proxy only.
test("main answers pass the validating proxy", { timeout }, async (t) => {
  for (const row of mainAnswers(site.url).filter((row) => !row.notThroughProxy)) {
    await t.test(row.name, async () => {
      const path = typeof row.path === "function" ? await row.path() : row.path;
      const answer = await send(proxy.port, { ...row, path });
      assertFromService(row, answer);
      row.check?.(answer);
    });
  }
});

test("refusals pass the validating proxy unchanged", { timeout }, async (t) => {
  for (const row of refusals) {
    await t.test(row.name, async () => {
      const release = row.before ? await row.before() : undefined;
      try {
        const direct = await send(45981, row);
        assert.equal(direct.status, row.status, `${row.name}, from the service: ${direct.body}`);
        const proxied = await send(proxy.port, row);
        assertFromService({ ...row, status: row.throughProxy?.status ?? row.status }, proxied);
        if (row.throughProxy) return;
        assert.equal(proxied.headers["content-type"], direct.headers["content-type"], `${row.name}: Content-Type`);
        const asSent = (answer) => (/json/.test(answer.headers["content-type"] ?? "") ? JSON.parse(answer.body) : answer.body);
        assert.deepEqual(asSent(proxied), asSent(direct), `${row.name}: the body changed on its way through the proxy`);
      } finally {
        release?.();
      }
    });
  }
});

// The first status a watch is told; failures of its tries that `tolerated`
// takes are passed over.
function firstStatusOf(client, tolerated = () => false) {
  return new Promise((resolve, reject) => {
    const watch = client.watchAuthStatus(
      (status) => {
        watch.stop();
        resolve(status);
      },
      { onError: (error) => tolerated(error) || (watch.stop(), reject(error)) },
    );
  });
}

// Every method of the client, with the proxy as its service: each answer comes
// from the service and breaks nothing in the document (no violation header,
// no problem document of Prism's), and the client takes it. The watch cannot
// have its stream through Prism (see above): its try of the stream runs out of
// time, and it polls the status through the proxy instead.
test("every method of the client passes the validating proxy", { timeout }, async (t) => {
  const answers = [];
  const recordingFetch = async (url, init) => {
    const response = await fetch(url, init);
    answers.push({ path: new URL(url).pathname, response });
    return response;
  };
  const client = createClient({ serviceUrl: `http://127.0.0.1:${proxy.port}`, fetch: recordingFetch, timeoutMs: 2000 });
  const watchOnce = () => firstStatusOf(client, (error) => error instanceof ServiceNotRunningError);
  // [method, its call, what the answer must say], in order: each row starts
  // from the state the rows before it left.
  const calls = [
    ["health", () => client.health(), (answer) => answer.status === "ok"],
    ["serviceStatus", () => client.serviceStatus(), (answer) => answer.runtime === "standalone_service"],
    ["authStatus", () => client.authStatus(), (answer) => answer.authState === "signed_out"],
    ["watchAuthStatus", watchOnce, (answer) => answer.authState === "signed_out"],
    ["startSignIn", () => client.startSignIn({ siteBaseUrl: site.url, openBrowser: false }), (answer) => answer.status === "pending"],
    ["startSignIn without a request", () => client.startSignIn(), (answer) => answer.status === "pending"],
    ["authStatus, pending", () => client.authStatus(), (answer) => answer.authState === "sign_in_pending"],
    ["the website's return", async () => (await send(45981, { method: "GET", path: await completedCallback(site.url) })).status, (status) => status === 200],
    ["authStatus, signed in", () => client.authStatus(), (answer) => answer.accountEmail === "ada@example.com"],
    ["startSignIn, signed in", () => client.startSignIn({ openBrowser: false }), (answer) => answer.status === "already_signed_in"],
    ["signOut", () => client.signOut(), (answer) => answer.status === "signed_out"],
  ];
  for (const [name, call, check] of calls) {
    await t.test(name, async () => {
      answers.length = 0;
      const answer = await call();
      assert.ok(check(answer), JSON.stringify(answer));
      for (const { path, response } of answers) {
        assert.ok(!/problem\+json/.test(response.headers.get("content-type") ?? ""), `${path}: Prism answered ${response.status} itself`);
        assert.equal(response.headers.get("sl-violations"), null, `${path}: ${response.headers.get("sl-violations")}`);
      }
    });
  }
});

// Prism's mock answers with the document's first example of each answer: the
// client must take each as the service's own, with times and addresses that
// read as such.
test("the mock built from the document answers every method of the client as the service would", { timeout }, async (t) => {
  const mock = await startPrism("mock");
  try {
    const client = createClient({ serviceUrl: `http://127.0.0.1:${mock.port}` });
    const time = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})$/;
    const calls = [
      ["health", () => client.health()],
      ["serviceStatus", () => client.serviceStatus()],
      ["authStatus", () => client.authStatus()],
      ["watchAuthStatus", () => firstStatusOf(client)],
      ["startSignIn", () => client.startSignIn({ openBrowser: true })],
      ["signOut", () => client.signOut()],
    ];
    for (const [name, call] of calls) {
      await t.test(name, async () => {
        const answer = await call();
        assert.equal(answer.status.length > 0, true);
        for (const [member, value] of Object.entries(answer)) {
          assert.notEqual(value, "string", `${member} is a placeholder`);
          if (member.endsWith("AtUtc")) assert.match(value, time, member);
          if (member.endsWith("Url")) assert.match(new URL(value).protocol, /^https?:$/, member);
        }
      });
    }
  } finally {
    await stop(mock);
  }
});
