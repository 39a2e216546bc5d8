// The reference for bench/run: a plain Node.js http server answering the same
// bytes with the same headers as the service does for a fresh record. For the
// sign-in round trip it plays the service and the website at once: its
// callback redeems the handoff with its own redeem endpoint over a new
// connection, as the service does with the website.
import http from "node:http";
import { randomBytes } from "node:crypto";

const port = Number(process.argv[2] ?? 18082);
const documents = {
  "/health": '{\r\n  "status": "ok"\r\n}',
  "/api/v1/auth/status":
    '{\r\n  "status": "ok",\r\n  "service": "Veltrix Service",\r\n  "apiVersion": "v1",\r\n' +
    '  "authState": "signed_out",\r\n  "accountSignIn": "signed_out",\r\n' +
    '  "websiteBaseUrl": "https://veltrix.example"\r\n}',
};
const headers = {
  "Access-Control-Allow-Headers": "Content-Type",
  "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
  "Access-Control-Allow-Origin": "*",
};

function answer(response, status, type, body, extra = {}) {
  response.writeHead(status, { ...headers, ...extra, "Content-Length": Buffer.byteLength(body), "Content-Type": type });
  response.end(body);
}

function readBody(request) {
  return new Promise((resolve) => {
    const parts = [];
    request.on("data", (part) => parts.push(part));
    request.on("end", () => resolve(Buffer.concat(parts).toString()));
  });
}

function redeem(handoff) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ handoff }, null, 2);
    const request = http.request(
      { host: "127.0.0.1", port, path: "/api/service-auth/redeem", method: "POST", agent: false,
        headers: { "Content-Type": "application/json", Accept: "application/json" } },
      async (response) => resolve(JSON.parse(await readBody(response))),
    );
    request.on("error", reject);
    request.end(body);
  });
}

const signInRoutes = {
  "POST /api/v1/auth/sign-in/start": async (request, response) => {
    await readBody(request);
    const challengeId = randomBytes(16).toString("hex");
    answer(response, 200, "application/json", JSON.stringify({ status: "pending", authState: "sign_in_pending",
      challengeId, signInUrl: `http://127.0.0.1:${port}/auth/service?challenge=${challengeId}` }, null, 2));
  },
  "POST /auth/service/complete": async (request, response) => {
    await readBody(request);
    answer(response, 303, "text/html", "", {
      Location: `http://127.0.0.1:${port}/api/v1/auth/callback?handoff=${randomBytes(16).toString("hex")}` });
  },
  "GET /api/v1/auth/callback": async (request, response) => {
    const handoff = new URL(request.url, "http://127.0.0.1").searchParams.get("handoff");
    const redemption = await redeem(handoff);
    answer(response, 200, "text/html",
      `<!doctype html><html><head><meta charset="utf-8"><title>Veltrix Sign-In Complete</title></head>` +
      `<body><main><h1>Veltrix Sign-In Complete</h1><p>${redemption.accountEmail}</p></main></body></html>`);
  },
  "POST /api/service-auth/redeem": async (request, response) => {
    const { handoff } = JSON.parse(await readBody(request));
    answer(response, 200, "application/json", JSON.stringify({ challengeId: handoff, accountUserId: "user-1",
      accountEmail: "ada@example.com", serviceAccessToken: randomBytes(24).toString("hex"),
      serviceAccessExpiresAtUnixMs: Date.now() + 3600000 }, null, 2));
  },
  "POST /api/v1/auth/sign-out": async (request, response) => {
    await readBody(request);
    answer(response, 200, "application/json", documents["/api/v1/auth/status"]);
  },
};

http
  .createServer((request, response) => {
    const route = signInRoutes[`${request.method} ${request.url.split("?")[0]}`];
    if (route) {
      route(request, response);
      return;
    }
    const body = documents[request.url];
    if (body === undefined) {
      response.writeHead(404).end();
      return;
    }
    answer(response, 200, "application/json", body);
  })
  .listen(port, "127.0.0.1");
