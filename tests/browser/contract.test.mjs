// The API document held against the built service: every route is driven
// through its main answers and its refusals, and each answer's status, headers
// and body are validated against api/openapi.yaml, and every answer is held to
// what any answer of the service promises on the wire (wireRules). At the end
// every answer the document lists must have been seen, or be named in
// notDriven with the reason.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import Ajv2020 from "ajv/dist/2020.js";
import YAML from "yaml";
import { holdEveryStream, startService, startWebsite, stop } from "./harness.mjs";
import { allowedPage, callbackPath, mainAnswers } from "./main-answers.mjs";

// Each test talks to the service alone and takes a few seconds at most; one
// that hangs fails after this long instead of holding the run.
const timeout = 30_000;

const document = YAML.parse(readFileSync(new URL("../../api/openapi.yaml", import.meta.url), "utf8"));
const foreignPage = "https://elsewhere.example";

// ---- The document, read as a validator --------------------------------------

const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
// Schemas refer to each other as "#/components/schemas/Name"; they are compiled
// outside the document, so the references point at one schema that holds them all.
const toDefs = (value) =>
  JSON.parse(JSON.stringify(value).replaceAll('"#/components/schemas/', '"openapi-schemas#/$defs/'));
ajv.addSchema({ $id: "openapi-schemas", $defs: toDefs(document.components.schemas) });
const compiled = new Map();
function checkSchema(schema, value, where) {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) compiled.set(key, ajv.compile(toDefs(schema)));
  const validate = compiled.get(key);
  assert.ok(validate(value), `${where}: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(value)}`);
}

// Follows a "$ref" to another part of the document (responses, headers).
function resolve(node) {
  while (node?.$ref) {
    node = node.$ref
      .slice(2)
      .split("/")
      .map((part) => part.replaceAll("~1", "/").replaceAll("~0", "~"))
      .reduce((at, part) => at[part], document);
  }
  return node;
}

const driven = new Set();

// What every answer promises, whatever its route, status or body. Each rule
// names the fault it would catch.
const wireRules = [
  {
    fault: "a range offered though the service serves none",
    holds: (headers) => headers["accept-ranges"] === undefined,
  },
  {
    fault: "Keep-Alive beside Connection: close",
    holds: (headers) => !(/close/i.test(headers.connection ?? "") && headers["keep-alive"] !== undefined),
  },
  {
    // Every request below accepts gzip and br.
    fault: "a compressed answer (without Vary: Accept-Encoding)",
    holds: (headers) => headers["content-encoding"] === undefined,
  },
  {
    fault: "a refusal or error that keeps its connection",
    holds: (headers, status) => status < 400 || /close/i.test(headers.connection ?? ""),
  },
];

function validateAnswer(request, answer) {
  const key = `${request.method} ${request.path} ${answer.status}`;
  for (const rule of wireRules) assert.ok(rule.holds(answer.headers, answer.status), `${key}: ${rule.fault}\n${JSON.stringify(answer.headers)}`);
  const operation = document.paths[request.path]?.[request.method.toLowerCase()];
  assert.ok(operation, `${request.method} ${request.path} is not in the document`);
  const response = resolve(operation.responses[String(answer.status)]);
  assert.ok(response, `${key}: the document does not list this status\n${answer.body}`);
  driven.add(key);

  const headers = response.headers ?? {};
  for (const [name, declared] of Object.entries(headers)) {
    const header = resolve(declared);
    const value = answer.headers[name.toLowerCase()];
    if (value === undefined) assert.ok(!header.required, `${key}: no ${name} header`);
    else checkSchema(header.schema, value, `${key} header ${name}`);
  }
  // What the cross-origin headers' descriptions promise.
  // A status that a route and a refusal before routing share (the callback's
  // 400) declares them without requiring them: only the route's answer has them.
  const allowOrigin = headers["Access-Control-Allow-Origin"];
  if (allowOrigin && (resolve(allowOrigin).required || answer.headers["access-control-allow-origin"] !== undefined)) {
    const origin = request.headers?.Origin;
    assert.equal(answer.headers["access-control-allow-origin"], origin ?? "*", `${key}: Access-Control-Allow-Origin`);
    assert.equal(answer.headers.vary, origin ? "Origin" : undefined, `${key}: Vary`);
    const asked = request.headers?.["Access-Control-Request-Private-Network"];
    assert.equal(answer.headers["access-control-allow-private-network"], asked ? "true" : undefined, `${key}: private network`);
  } else if (!allowOrigin) {
    assert.equal(answer.headers["access-control-allow-origin"], undefined, `${key}: cross-origin headers on a refusal`);
  }

  if (request.method === "HEAD") return;
  if (!response.content) {
    assert.equal(answer.body, "", `${key}: a body the document does not describe`);
    return;
  }
  // The one error document, on every error answer that is not the callback's page.
  if (answer.status >= 400 && answer.headers["content-type"] !== "text/html") {
    checkSchema({ $ref: "#/components/schemas/Error" }, JSON.parse(answer.body), `${key} error document`);
  }
  const mediaType = (answer.headers["content-type"] ?? "").split(";")[0];
  const media = response.content[mediaType];
  assert.ok(media, `${key}: Content-Type "${mediaType}" is not in the document`);
  if (mediaType === "application/json") {
    checkSchema(media.schema, JSON.parse(answer.body), `${key} body`);
  } else if (mediaType === "text/event-stream") {
    checkSchema(media.schema, answer.body, `${key} stream`);
    const data = /^data: (.*)\n\n/m.exec(answer.body);
    assert.ok(data, `${key}: no event in ${JSON.stringify(answer.body)}`);
    checkSchema(media["x-event-data"], JSON.parse(data[1]), `${key} event`);
  } else {
    checkSchema(media.schema, answer.body, `${key} body`);
  }
}

// ---- Requests on the wire ---------------------------------------------------

// One request on a connection of its own. An event stream is read up to its
// first event. `chunked` sends the body chunked; `body` with its length, on
// any method.
function send({ method, path: target, query = "", headers = {}, body, chunked, noLength }) {
  return new Promise((resolvePromise, reject) => {
    const request = http.request({
      host: "127.0.0.1",
      port: 45981,
      method,
      path: target + query,
      agent: false,
      setHost: false,
      // A browser keeps its connections alive; the refusals end them all the same.
      headers: { Host: "127.0.0.1:45981", Connection: "keep-alive", "Accept-Encoding": "gzip, deflate, br", ...headers, ...(body !== undefined ? { "Content-Length": Buffer.byteLength(body) } : {}), ...(chunked !== undefined ? { "Transfer-Encoding": "chunked" } : {}) },
    });
    request.on("response", (response) => {
      let text = "";
      const done = () => resolvePromise({ status: response.statusCode, headers: response.headers, body: text });
      response.setEncoding("utf8");
      response.on("data", (chunk) => {
        text += chunk;
        if (response.headers["content-type"] === "text/event-stream" && /^data: .*\n\n/m.test(text)) {
          request.destroy();
          done();
        }
      });
      response.on("end", done);
      response.on("error", done);
    });
    // A refusal may close the connection while a body is still going out.
    request.on("error", (error) => (request.res ? undefined : reject(error)));
    // Neither a length nor a chunked body: the body would end with the stream.
    if (noLength) {
      request.removeHeader("Content-Length");
      request.removeHeader("Transfer-Encoding");
    }
    if (chunked !== undefined) request.write(chunked);
    request.end(body);
  });
}

let site;
let service;

async function drive(row) {
  const request = { ...row, path: typeof row.path === "function" ? await row.path() : row.path };
  const release = row.before ? await row.before() : undefined;
  try {
    const answer = await send(request);
    assert.equal(answer.status, row.status, `${row.name}: ${answer.body}`);
    validateAnswer({ ...request, path: request.path.split("?")[0] }, answer);
    row.check?.(answer);
  } finally {
    release?.();
  }
}

const paths = Object.keys(document.paths);
const operations = paths.flatMap((target) =>
  Object.keys(document.paths[target])
    .filter((method) => ["get", "post", "options", "head"].includes(method))
    .map((method) => ({ method: method.toUpperCase(), path: target })),
);

// ---- The table --------------------------------------------------------------

// Answers of this test alone, after the main answers (main-answers.mjs),
// from the state they leave: signed out.
const furtherAnswers = [
  {
    name: "event stream with every place taken",
    method: "GET",
    path: "/api/v1/auth/events",
    before: holdEveryStream,
    status: 503,
  },
  {
    name: "HEAD of the event stream with every place taken",
    method: "HEAD",
    path: "/api/v1/auth/events",
    before: holdEveryStream,
    status: 503,
  },
  // The methods a path does not route, as the document lists them.
  ...operations
    .filter((operation) => document.paths[operation.path][operation.method.toLowerCase()].responses["404"])
    .map((operation) => ({ name: `${operation.method} ${operation.path}, not routed`, ...operation, body: "", status: 404 })),
];

// Refusals before routing, each tried on every documented operation it applies to.
const refusals = [
  { name: "a page of a foreign origin", headers: { Origin: foreignPage }, status: 403, except: [`HEAD ${callbackPath}`] },
  { name: "a host name the service does not serve", headers: { Host: "elsewhere.example:45981" }, status: 403, except: [`HEAD ${callbackPath}`] },
  { name: "a chunked body", chunked: "{}", status: 411 },
  { name: "a body on a method that takes none", body: "{}", status: 400, except: ["POST"] },
  { name: "a body over 1 MiB", body: "x".repeat(1024 * 1024 + 1), status: 413, only: ["POST"] },
  { name: "HEAD of the callback", status: 405, only: [`HEAD ${callbackPath}`] },
  { name: "a request target over 8 KiB", query: "?x=" + "a".repeat(9000), status: 414 },
  { name: "a header line over 8 KiB", headers: { "X-Note": "a".repeat(9000) }, status: 431 },
  { name: "a compressed body", headers: { "Content-Encoding": "gzip" }, body: "{}", status: 415, only: ["POST"] },
  { name: "a content coding without a body", headers: { "Content-Encoding": "gzip" }, status: 415, except: ["POST"] },
  { name: "a POST without a length", status: 411, only: ["POST"], noLength: true },
  { name: "two Content-Length headers", headers: { "Content-Length": ["0", "2"] }, status: 400, only: ["POST"] },
  { name: "an escaped line break in the origin, taken as sent", headers: { Origin: "http://localhost%0d%0aX-Evil: 1" }, status: 403, only: ["POST"] },
];

// Documented answers that no row drives, and why.
const notDriven = [
  { status: 500, except: ["POST /api/v1/auth/sign-out"], why: "the server's answer to an exception inside a handler" },
  { status: 403, only: [`HEAD ${callbackPath}`], why: "another user of the machine; the tests run as its own user" },
  {
    status: 503,
    except: ["GET /api/v1/auth/events", "HEAD /api/v1/auth/events"],
    why: "an owner lookup that cannot run (no descriptor left); the C++ tests drive it with a failing lookup",
  },
];

// An entry of `only` or `except` names a method, a path or "METHOD path".
const names = (entry, operation) =>
  [operation.method, operation.path, `${operation.method} ${operation.path}`].includes(entry);
const applies = (rule, operation) =>
  (!rule.only || rule.only.some((entry) => names(entry, operation))) &&
  !(rule.except ?? []).some((entry) => names(entry, operation));

// ---- The tests --------------------------------------------------------------

before(async () => {
  site = await startWebsite();
  service = await startService(site.url);
}, { timeout });
after(async () => stop(service, site), { timeout });

test("main answers match the document", { timeout }, async (t) => {
  for (const row of [...mainAnswers(site.url), ...furtherAnswers]) await t.test(row.name, () => drive(row));
});

test("refusals match the document", { timeout }, async (t) => {
  for (const refusal of refusals) {
    for (const operation of operations.filter((operation) => applies(refusal, operation))) {
      await t.test(`${refusal.name}: ${operation.method} ${operation.path}`, () => drive({ ...refusal, ...operation }));
    }
  }
});

test("a sign-out that can neither save nor remove the file matches the document", { timeout }, async () => {
  await stop(service);
  // A directory where the state file belongs can be neither replaced nor removed.
  const stateDir = mkdtempSync(path.join(tmpdir(), "veltrix-contract-"));
  mkdirSync(path.join(stateDir, "service-auth-state.json"));
  writeFileSync(path.join(stateDir, "service-auth-state.json", "keep"), "");
  service = await startService(site.url, { VELTRIX_SERVICE_STATE_DIR: stateDir });
  await drive({ method: "POST", path: "/api/v1/auth/sign-out", body: "", status: 500 });
});

test("every answer the document lists was driven or is named in notDriven", { timeout }, () => {
  const missing = [];
  for (const operation of operations) {
    for (const status of Object.keys(document.paths[operation.path][operation.method.toLowerCase()].responses)) {
      const key = `${operation.method} ${operation.path} ${status}`;
      const excused = notDriven.some((entry) => String(entry.status) === status && applies(entry, operation));
      if (!driven.has(key) && !excused) missing.push(key);
      if (driven.has(key) && excused) missing.push(`${key} (driven, so remove it from notDriven)`);
    }
  }
  assert.deepEqual(missing, []);
});
