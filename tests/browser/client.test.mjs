// The client module under Node.js against the built service.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, test } from "node:test";
import {
  RequestRefusedError,
  ServiceNotRunningError,
  UnexpectedAnswerError,
  createClient,
} from "../../clients/js/veltrix-service-client.mjs";
import { serviceUrl, startService, startWebsite, stop, waitFor } from "./harness.mjs";

let site;
let service;
before(async () => {
  site = await startWebsite();
  service = await startService(site.url);
});
after(async () => stop(service, site));

// The browser's part of a sign-in on the stand-in website: the form, then the
// redirect to the service's callback.
async function completeOnWebsite(challengeId, email = "ada@example.com") {
  const submitted = await fetch(site.url + "/auth/service/complete", {
    method: "POST",
    body: new URLSearchParams({ challenge: challengeId, email }),
    redirect: "manual",
  });
  const callback = await fetch(submitted.headers.get("Location"));
  assert.equal(callback.status, 200, await callback.text());
}

// A local stand-in for the service that answers every request as given.
async function standIn(status, contentType, body) {
  const server = http.createServer((request, response) => {
    request.resume();
    response.writeHead(status, { "Content-Type": contentType });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

// Holds event streams open on the service, reading them.
async function holdStreams(count) {
  const controller = new AbortController();
  for (let i = 0; i < count; ++i) {
    const response = await fetch(serviceUrl + "/api/v1/auth/events", { signal: controller.signal });
    assert.equal(response.status, 200);
    response.body.pipeTo(new WritableStream()).catch(() => {});
  }
  return controller;
}

test("every call answers the service's documents", async () => {
  const client = createClient();
  assert.deepEqual(await client.health(), { status: "ok" });
  assert.equal((await client.serviceStatus()).runtime, "standalone_service");
  assert.equal((await client.authStatus()).authState, "signed_out");

  const started = await client.startSignIn({ siteBaseUrl: site.url, openBrowser: false });
  assert.equal(started.status, "pending");
  assert.equal(started.browserOpened, false);
  assert.equal(started.signInUrl, `${site.url}/auth/service?challenge=${started.challengeId}`);
  assert.equal((await client.startSignIn()).challengeId, started.challengeId);

  await completeOnWebsite(started.challengeId);
  const signedIn = await client.authStatus();
  assert.equal(signedIn.authState, "signed_in");
  assert.equal(signedIn.accountEmail, "ada@example.com");
  assert.equal((await client.startSignIn()).status, "already_signed_in");

  const signedOut = await client.signOut();
  assert.equal(signedOut.status, "signed_out");
  assert.equal(signedOut.authState, "signed_out");
});

test("each failure has its own name and says what happened", async (t) => {
  await t.test("nothing listens", async () => {
    const client = createClient({ serviceUrl: "http://127.0.0.1:9" });
    await assert.rejects(client.health(), (error) => {
      assert.ok(error instanceof ServiceNotRunningError);
      assert.equal(error.name, "ServiceNotRunningError");
      assert.match(error.message, /^Veltrix Service is not running at http:\/\/127\.0\.0\.1:9/);
      return true;
    });
  });

  await t.test("the service refuses a foreign origin with its own message", async () => {
    const fromForeignPage = (url, init) =>
      fetch(url, { ...init, headers: { ...init.headers, Origin: "https://elsewhere.example" } });
    const client = createClient({ fetch: fromForeignPage });
    for (const call of [() => client.authStatus(), () => client.startSignIn(), () => client.signOut()]) {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof RequestRefusedError);
        assert.equal(error.status, 403);
        assert.equal(error.statusWord, "forbidden");
        assert.equal(error.message, "Veltrix Service does not accept requests from this origin.");
        return true;
      });
    }
    assert.equal((await createClient().authStatus()).authState, "signed_out", "a refused call changed the state");
  });

  await t.test("a refusal without a document still names its status", async () => {
    const { server, url } = await standIn(411, "text/plain", "");
    try {
      await assert.rejects(createClient({ serviceUrl: url }).signOut(), (error) => {
        assert.ok(error instanceof RequestRefusedError);
        assert.equal(error.message, "Veltrix Service refused the request with status 411.");
        return true;
      });
    } finally {
      server.close();
    }
  });

  await t.test("answers it does not understand", async () => {
    for (const [contentType, body] of [
      ["text/html", "<!doctype html><p>a captive portal</p>"],
      ["application/json", '{"status": "ok"}'],
      ["application/json", "[]"],
    ]) {
      const { server, url } = await standIn(200, contentType, body);
      try {
        await assert.rejects(createClient({ serviceUrl: url }).authStatus(), UnexpectedAnswerError, body);
      } finally {
        server.close();
      }
    }
  });

  await t.test("a service that does not answer in time", async () => {
    const server = http.createServer(() => {});
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    try {
      const client = createClient({ serviceUrl: `http://127.0.0.1:${server.address().port}`, timeoutMs: 100 });
      await assert.rejects(client.health(), /did not answer at .* within 100 ms/);
    } finally {
      server.closeAllConnections();
      server.close();
    }
  });
});

test("a watch follows every change through the event stream", async () => {
  const client = createClient();
  const seen = [];
  const watch = client.watchAuthStatus((status) => seen.push(status.authState));
  try {
    await waitFor(() => Promise.resolve(seen.length === 1 && watch.isStreaming()), "the first status");
    assert.deepEqual(seen, ["signed_out"]);
    const started = await client.startSignIn({ siteBaseUrl: site.url });
    await waitFor(() => Promise.resolve(seen.length === 2), "the pending sign-in");
    await completeOnWebsite(started.challengeId);
    await waitFor(() => Promise.resolve(seen.length === 3), "the completed sign-in");
    await client.signOut();
    await waitFor(() => Promise.resolve(seen.length === 4), "the sign-out");
    assert.deepEqual(seen, ["signed_out", "sign_in_pending", "signed_in", "signed_out"]);
    assert.ok(watch.isStreaming());
  } finally {
    watch.stop();
  }
  // Nothing is called after stop.
  await client.startSignIn();
  await client.signOut();
  assert.equal(seen.length, 4);
});

test("without a stream a watch polls, and goes back to the stream once one is free", async () => {
  const held = await holdStreams(32);
  const client = createClient();
  const seen = [];
  const errors = [];
  const watch = client.watchAuthStatus((status) => seen.push(status.authState), {
    minRetryMs: 20,
    maxRetryMs: 40,
    onError: (error) => errors.push(error),
  });
  try {
    await waitFor(() => Promise.resolve(seen.length === 1), "the first status");
    assert.equal(watch.isStreaming(), false);
    assert.ok(errors[0] instanceof RequestRefusedError);
    assert.equal(errors[0].status, 503);
    assert.equal(errors[0].message, "Veltrix Service has too many open event streams.");

    await client.startSignIn({ siteBaseUrl: site.url });
    await waitFor(() => Promise.resolve(seen.length === 2), "the pending sign-in, polled");
    assert.equal(watch.isStreaming(), false);

    held.abort();
    await client.signOut();
    await waitFor(() => Promise.resolve(seen.length === 3 && watch.isStreaming()), "the stream again");
    assert.deepEqual(seen, ["signed_out", "sign_in_pending", "signed_out"]);
  } finally {
    watch.stop();
    held.abort();
  }
});

test("while the service is not running a watch backs off, doubling its pause up to the longest", async () => {
  const pauses = [];
  const errors = [];
  let watch;
  const recordingSleep = async (ms) => {
    pauses.push(ms);
    if (pauses.length === 6) watch.stop();
  };
  const client = createClient({ serviceUrl: "http://127.0.0.1:9", sleep: recordingSleep });
  watch = client.watchAuthStatus(() => assert.fail("a status without a service"), {
    minRetryMs: 100,
    maxRetryMs: 1000,
    onError: (error) => errors.push(error),
  });
  await waitFor(() => Promise.resolve(pauses.length === 6), "six pauses");
  assert.deepEqual(pauses, [100, 200, 400, 800, 1000, 1000]);
  // Each round tries the stream, then the status.
  assert.equal(errors.length, 12);
  assert.ok(errors.every((error) => error instanceof ServiceNotRunningError));
});

test("a watch tells the status again when the service is back, even unchanged", async () => {
  const client = createClient();
  const seen = [];
  const errors = [];
  const watch = client.watchAuthStatus((status) => seen.push(status.authState), {
    minRetryMs: 20,
    maxRetryMs: 40,
    onError: (error) => errors.push(error),
  });
  try {
    await waitFor(() => Promise.resolve(seen.length === 1 && watch.isStreaming()), "the first status");
    await stop(service);
    await waitFor(() => Promise.resolve(errors.some((error) => error instanceof ServiceNotRunningError)), "a failure");
    service = await startService(site.url);
    await waitFor(() => Promise.resolve(seen.length === 2 && watch.isStreaming()), "the stream again");
    assert.deepEqual(seen, ["signed_out", "signed_out"]);
  } finally {
    watch.stop();
  }
});
