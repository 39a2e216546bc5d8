// How the service frames raw requests, held against node:http's parser with
// its defaults: every row is sent as bytes on a connection of its own to the
// service and to a plain node:http server, and both must refuse it, or both
// serve it as the same requests with the same body ends. A request that a
// parser frames differently from the one in front of it or behind it is how a
// request is smuggled past a proxy; a head that is never answered holds a
// connection until the request time runs out.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, test } from "node:test";
import { startService, startWebsite, stop } from "./harness.mjs";

// The rows take well under a second each; one that hangs fails after this
// long instead of holding the run.
const timeout = 30_000;

// How long a server may take to answer a row and close: far below the
// service's request time (10 s), so a head the service waits on instead of
// answering shows as a hang.
const answerLimitMs = 2000;

const servicePort = 45981;
// Integrator pages that may call the service: the Origin rows need one.
const listedOrigin = "https://app.example.com";

// The request that ends each row that is served: the server answers it and
// closes, so the answers counted are all there will be.
const closing = (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`;
// A body that is itself a whole request: a server that ends the body too early
// serves one request more.
const smuggled = `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${servicePort}\r\n\r\n`;
const signOut = "POST /api/v1/auth/sign-out HTTP/1.1";
const chunk = (text) => `${text.length.toString(16)}\r\n${text}\r\n`;

// Each row: the bytes sent (given the Host that names the server), and either
// `refused`, or `served` with the body length of each request served in turn,
// the closing request's included. `serviceStatus` is the service's refusal
// where the row is about that status. `nodeDiffers` says why node:http's
// verdict differs where the service deliberately judges otherwise; only the
// service is held to the row then.
const rows = [
  // ---- A header line ----
  {
    fault: "a space before the colon kept in the name, or dropped (the body then read as a request)",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nContent-Length : ${smuggled.length}\r\n\r\n${smuggled}${closing(host)}`,
    refused: true,
  },
  {
    fault: "a tab before the colon kept in the name, or dropped",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nContent-Length\t: ${smuggled.length}\r\n\r\n${smuggled}${closing(host)}`,
    refused: true,
  },
  {
    fault: "a folded header line (obs-fold) joined to the one before",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nX-Note: a\r\n b\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "Content-Length whose value is folded onto the next line",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nContent-Length:\r\n ${smuggled.length}\r\n\r\n${smuggled}${closing(host)}`,
    refused: true,
  },
  {
    fault: "Transfer-Encoding whose value is folded onto the next line",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nTransfer-Encoding:\r\n chunked\r\n\r\n${chunk(smuggled)}0\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "a header line without a colon skipped",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nX-Note\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "a header line with an empty name kept",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\n: x\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "a header name with a space inside (Content Length) taken",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nContent Length: ${smuggled.length}\r\n\r\n${smuggled}${closing(host)}`,
    refused: true,
  },
  {
    fault: "a header with an empty value refused",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nX-Note:\r\n\r\n${closing(host)}`,
    served: [0, 0],
  },

  // ---- Values with percent escapes, never decoded ----
  {
    fault: "a listed Origin refused",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nOrigin: ${listedOrigin}\r\n\r\n${closing(host)}`,
    served: [0, 0],
  },
  {
    fault: "an Origin with percent escapes decoded to a listed one and served",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nOrigin: https%3A%2F%2Fapp.example.com\r\n\r\n${closing(host)}`,
    refused: true,
    serviceStatus: 403,
    nodeDiffers: "node:http serves any Origin; judging the page is the service's own rule",
  },
  {
    fault: "a Host with a percent-escaped colon decoded to this service and served",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host.replace(":", "%3a")}\r\n\r\n${closing(host)}`,
    refused: true,
    serviceStatus: 403,
    nodeDiffers: "node:http serves any Host; the loopback host rule is the service's own",
  },
  {
    fault: "Connection: %63lose decoded to close, so the next request is dropped",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nConnection: %63lose\r\n\r\n${closing(host)}`,
    served: [0, 0],
  },

  // ---- The request line ----
  {
    fault: "two spaces between method and target taken as one",
    bytes: (host) => `GET  /health HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
    nodeDiffers: "node:http skips spaces before the target; refusing the line instead frames nothing differently",
  },
  {
    fault: "a control byte (0x01) in the target taken",
    bytes: (host) => `GET /hea\x01lth HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "DEL (0x7F) in the target taken",
    bytes: (host) => `GET /hea\x7flth HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "a bare CR in the target taken as the end of the line",
    bytes: (host) => `GET /hea\rlth HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "an HTTP/1.1 request without Host served",
    bytes: (host) => `GET /health HTTP/1.1\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "two Host lines, one judged and the other used",
    bytes: (host) => `GET /health HTTP/1.1\r\nHost: ${host}\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
    nodeDiffers: "node:http serves two Host lines and keeps the first; a request must name one host, so the service refuses it",
  },
  {
    fault: "an unknown method served",
    bytes: (host) => `FOO /health HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "HTTP/2.0 on an HTTP/1 connection served as HTTP/1.1",
    bytes: (host) => `GET /health HTTP/2.0\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "HTTP/1.2 served as HTTP/1.1",
    bytes: (host) => `GET /health HTTP/1.2\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "empty lines before the request line refused instead of skipped",
    bytes: (host) => `\r\n\r\nGET /health HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    served: [0, 0],
  },
  {
    fault: "a head ended by bare line feeds waited on instead of answered",
    bytes: (host) => `GET /health HTTP/1.1\nHost: ${host}\n\n`,
    refused: true,
  },
  {
    fault: "the absolute form of the target refused",
    bytes: (host) => `GET http://${host}/health HTTP/1.1\r\nHost: ${host}\r\n\r\n${closing(host)}`,
    served: [0, 0],
  },
  {
    fault: "HTTP/1.0 with Connection: keep-alive closed after its answer",
    bytes: (host) => `GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n${closing(host)}`,
    served: [0, 0],
    check: (answers) => assert.match(answers[0].headers.get("connection") ?? "", /^keep-alive$/i, "the HTTP/1.0 answer's Connection"),
  },

  // ---- The body's length ----
  {
    fault: "a body of a declared length read as a request, or not read at all",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nContent-Length: ${smuggled.length}\r\n\r\n${smuggled}${closing(host)}`,
    served: [smuggled.length, 0],
  },
  {
    fault: "Content-Length and Transfer-Encoding: chunked together, one of them used",
    bytes: (host) =>
      `${signOut}\r\nHost: ${host}\r\nContent-Length: ${smuggled.length + 10}\r\nTransfer-Encoding: chunked\r\n\r\n` +
      `${chunk(smuggled)}0\r\n\r\n${closing(host)}`,
    refused: true,
  },
  {
    fault: "two different Content-Length values, one of them used",
    bytes: (host) =>
      `${signOut}\r\nHost: ${host}\r\nContent-Length: 0\r\nContent-Length: ${smuggled.length}\r\n\r\n${smuggled}${closing(host)}`,
    refused: true,
  },
  {
    fault: "two equal Content-Length lines taken as one",
    bytes: (host) =>
      `${signOut}\r\nHost: ${host}\r\nContent-Length: ${smuggled.length}\r\nContent-Length: ${smuggled.length}\r\n\r\n` +
      `${smuggled}${closing(host)}`,
    refused: true,
  },
  {
    fault: "Content-Length with a sign (+5) taken as a number",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nContent-Length: +5\r\n\r\nhello${closing(host)}`,
    refused: true,
  },
  {
    fault: "a chunked body read or taken as empty instead of refused with 411",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nTransfer-Encoding: chunked\r\n\r\n${chunk(smuggled)}0\r\n\r\n${closing(host)}`,
    refused: true,
    serviceStatus: 411,
    nodeDiffers: "node:http reads chunked bodies; the service reads only a body of a declared length",
  },
  {
    fault: "an unknown transfer coding (xchunked) taken as no body",
    bytes: (host) => `${signOut}\r\nHost: ${host}\r\nTransfer-Encoding: xchunked\r\n\r\n${chunk(smuggled)}0\r\n\r\n${closing(host)}`,
    refused: true,
  },
];

// ---- Sending bytes and reading answers --------------------------------------

// The body that starts at `at` in chunks: its text and where it ends, or
// nothing while it is not whole.
function readChunks(bytes, at) {
  let text = "";
  for (;;) {
    const lineEnd = bytes.indexOf("\r\n", at);
    if (lineEnd < 0) return undefined;
    const size = parseInt(bytes.subarray(at, lineEnd).toString("latin1"), 16);
    const dataEnd = lineEnd + 2 + size;
    if (dataEnd + 2 > bytes.length) return undefined;
    text += bytes.subarray(lineEnd + 2, dataEnd).toString("latin1");
    at = dataEnd + 2;
    if (size === 0) return { text, end: at };
  }
}

// The answers whole in `bytes`, each framed by its Content-Length or its
// chunks, and how many bytes follow them that make no whole answer.
function readAnswers(bytes) {
  const answers = [];
  let at = 0;
  for (;;) {
    const headEnd = bytes.indexOf("\r\n\r\n", at);
    if (headEnd < 0) break;
    const [statusLine, ...fields] = bytes.subarray(at, headEnd).toString("latin1").split("\r\n");
    const headers = new Map(
      fields.map((field) => [field.slice(0, field.indexOf(":")).toLowerCase(), field.slice(field.indexOf(":") + 1).trim()]),
    );
    const bodyStart = headEnd + 4;
    const length = Number(headers.get("content-length") ?? 0);
    const body = /chunked/i.test(headers.get("transfer-encoding") ?? "")
      ? readChunks(bytes, bodyStart)
      : bodyStart + length <= bytes.length
        ? { text: bytes.subarray(bodyStart, bodyStart + length).toString("latin1"), end: bodyStart + length }
        : undefined;
    if (!body) break;
    answers.push({ statusLine, status: Number(statusLine.split(" ")[1]), headers, body: body.text });
    at = body.end;
  }
  return { answers, unread: bytes.length - at };
}

// Sends `bytes` on a connection of its own and reads until the server closes
// it or answerLimitMs pass. A reset after the answers counts as a close: a
// server that closes with bytes of ours unread resets the connection.
function exchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    const chunks = [];
    const finish = (closed) => {
      clearTimeout(deadline);
      socket.destroy();
      resolve({ ...readAnswers(Buffer.concat(chunks)), closed });
    };
    const deadline = setTimeout(() => finish(false), answerLimitMs);
    socket.on("connect", () => socket.write(Buffer.from(bytes, "latin1")));
    socket.on("data", (data) => chunks.push(data));
    socket.on("end", () => finish(true));
    socket.on("error", (error) => (error.code === "ECONNRESET" || error.code === "EPIPE" ? finish(true) : reject(error)));
  });
}

// What a server made of a row: "refused", "served N" (N answers below 400, then
// closed), or what else it did. `isRefusal` tells the server's refusals.
function verdict({ answers, unread, closed }, isRefusal) {
  const seen = answers.map((answer) => answer.statusLine).join(", ") || "no answer";
  if (!closed) return `still open after ${answerLimitMs} ms, having answered: ${seen}`;
  if (unread > 0) return `closed after ${seen} and ${unread} bytes of no whole answer`;
  if (isRefusal(answers)) return "refused";
  if (answers.length > 0 && answers.every((answer) => answer.status < 400)) return `served ${answers.length}`;
  return `closed after ${seen}`;
}

const expected = (row) => (row.refused ? "refused" : `served ${row.served.length}`);

// The service refuses with one 4xx answer and closes.
const serviceRefused = (answers) => answers.length === 1 && answers[0].statusLine.startsWith("HTTP/1.1 4");
// node:http refuses with a 400, or closes without an answer.
const nodeRefused = (answers) => answers.length === 0 || (answers.length === 1 && answers[0].status === 400);

// ---- The servers ------------------------------------------------------------

let site;
let service;
let node;
// Requests node:http handed to its handler in the row being sent.
let nodeRequests = 0;

before(async () => {
  site = await startWebsite();
  service = await startService(site.url, { VELTRIX_SERVICE_ALLOWED_ORIGINS: listedOrigin });
  // Every request is answered with the length of the body it read, on a
  // connection kept alive: without a Content-Length of its own an answer to
  // HTTP/1.0 would end with the connection.
  node = http.createServer((request, response) => {
    nodeRequests += 1;
    let length = 0;
    request.on("data", (data) => (length += data.length));
    request.on("end", () => {
      const body = String(length);
      response.writeHead(200, { "Content-Length": body.length });
      response.end(body);
    });
  });
  await new Promise((resolve) => node.listen(0, "127.0.0.1", resolve));
}, { timeout });

after(async () => {
  node?.closeAllConnections();
  await new Promise((resolve) => (node ? node.close(resolve) : resolve()));
  await stop(service, site);
}, { timeout });

test("the service frames raw requests as node:http does", { timeout }, async (t) => {
  const nodeHost = `127.0.0.1:${node.address().port}`;
  for (const row of rows) {
    await t.test(row.fault, async () => {
      const fromService = await exchange(servicePort, row.bytes(`127.0.0.1:${servicePort}`));
      assert.equal(verdict(fromService, serviceRefused), expected(row), `the service's verdict`);
      if (row.serviceStatus) assert.equal(fromService.answers[0].status, row.serviceStatus, "the service's refusal");
      row.check?.(fromService.answers);
      if (row.nodeDiffers) return;

      nodeRequests = 0;
      const fromNode = await exchange(node.address().port, row.bytes(nodeHost));
      assert.equal(verdict(fromNode, nodeRefused), expected(row), "node:http's verdict");
      if (row.served) {
        assert.deepEqual(fromNode.answers.map((answer) => Number(answer.body)), row.served, "the bodies node:http read");
        assert.equal(nodeRequests, row.served.length, "the requests node:http's handler saw");
        row.check?.(fromNode.answers);
      }
    });
  }
});
