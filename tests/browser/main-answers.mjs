// The main answers of every route, for both contract tests: contract.test.mjs
// holds each against the API document, proxy-contract.test.mjs sends each
// through a validating proxy built from it. Rows run in order, each from the
// state the rows before it left.
import assert from "node:assert/strict";
import { serviceUrl } from "./harness.mjs";

// A loopback page is served while its port is this user's: the service's own is.
export const allowedPage = "http://localhost:45981";
export const callbackPath = "/api/v1/auth/callback";
export const eventsPath = "/api/v1/auth/events";
const signInStartPath = "/api/v1/auth/sign-in/start";
const readRoutes = ["/health", "/api/v1/service/status", "/api/v1/auth/status", eventsPath];
const routes = [...readRoutes, signInStartPath, "/api/v1/auth/sign-out", callbackPath];

// The handoff of a sign-in the user completed on the stand-in website at `siteUrl`.
export async function completedCallback(siteUrl) {
  const status = await (await fetch(serviceUrl + "/api/v1/auth/status")).json();
  const submitted = await fetch(siteUrl + "/auth/service/complete", {
    method: "POST",
    body: new URLSearchParams({ challenge: status.challengeId, email: "ada@example.com" }),
    redirect: "manual",
  });
  const location = new URL(submitted.headers.get("Location"));
  return location.pathname + location.search;
}

// Rows that the validating proxy (Prism 5.16) cannot carry, for a limit of its
// own and not of the document; proxy-contract.test.mjs leaves them out.
const endlessStream = {
  notThroughProxy: "Prism waits for the whole body before it validates and forwards it, and a stream has no end",
};
const emptyJsonBody = {
  notThroughProxy: "Prism parses every body declared as JSON, also the empty one of a HEAD answer, and answers 500",
};

const json = (answer) => JSON.parse(answer.body);
const saysAuthState = (authState) => (answer) => assert.equal(json(answer).authState, authState);
const saysStatus = (status) => (answer) => assert.equal(json(answer).status, status);

// The rows, for a service whose website is the stand-in at `siteUrl`.
export function mainAnswers(siteUrl) {
  return [
    { name: "health", method: "GET", path: "/health", status: 200 },
    {
      name: "service status, signed out",
      method: "GET",
      path: "/api/v1/service/status",
      status: 200,
      check: saysAuthState("signed_out"),
    },
    {
      name: "auth status for an allowed page that asks for the private network",
      method: "GET",
      path: "/api/v1/auth/status",
      headers: { Origin: allowedPage, "Access-Control-Request-Private-Network": "true" },
      status: 200,
      check: saysAuthState("signed_out"),
    },
    { name: "event stream, signed out", method: "GET", path: eventsPath, headers: { Origin: allowedPage }, status: 200, ...endlessStream },
    { name: "callback without a handoff", method: "GET", path: callbackPath, status: 400 },
    { name: "callback with no sign-in pending", method: "GET", path: callbackPath + "?handoff=x", status: 409 },
    {
      name: "sign-in start",
      method: "POST",
      path: signInStartPath,
      headers: { "Content-Type": "application/json" },
      body: '{"openBrowser": false}',
      status: 200,
      check: saysStatus("pending"),
    },
    { name: "sign-in start again, with no body", method: "POST", path: signInStartPath, body: "", status: 200 },
    {
      name: "auth status, pending",
      method: "GET",
      path: "/api/v1/auth/status",
      status: 200,
      check: saysAuthState("sign_in_pending"),
    },
    { name: "event stream, pending", method: "GET", path: eventsPath, status: 200, ...endlessStream },
    { name: "callback whose handoff the website refuses", method: "GET", path: callbackPath + "?handoff=unknown", status: 502 },
    { name: "callback that completes the sign-in", method: "GET", path: () => completedCallback(siteUrl), status: 200 },
    {
      name: "auth status, signed in",
      method: "GET",
      path: "/api/v1/auth/status",
      status: 200,
      check: (answer) => assert.equal(json(answer).accountEmail, "ada@example.com"),
    },
    {
      name: "service status, signed in",
      method: "GET",
      path: "/api/v1/service/status",
      status: 200,
      check: saysAuthState("signed_in"),
    },
    { name: "event stream, signed in", method: "GET", path: eventsPath, status: 200, ...endlessStream },
    {
      name: "sign-in start while signed in",
      method: "POST",
      path: signInStartPath,
      headers: { "Content-Type": "application/json" },
      body: "{}",
      status: 200,
      check: saysStatus("already_signed_in"),
    },
    { name: "sign-out", method: "POST", path: "/api/v1/auth/sign-out", body: "", status: 200 },
    ...readRoutes.map((target) => ({
      name: `HEAD of ${target}`,
      method: "HEAD",
      path: target,
      headers: { Origin: allowedPage },
      status: 200,
      ...(target === eventsPath ? {} : emptyJsonBody),
    })),
    ...routes.map((target) => ({
      name: `preflight of ${target}`,
      method: "OPTIONS",
      path: target,
      headers: { Origin: allowedPage, "Access-Control-Request-Private-Network": "true", "Access-Control-Request-Method": "POST" },
      status: 204,
    })),
  ];
}
