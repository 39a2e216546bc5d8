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
import { holdEveryStream, serviceUrl, startProcess, startService, startWebsite, stop, waitFor } from "./harness.mjs";

// Each test talks to the service alone and takes seconds (its longest wait
// allows 20); one that hangs fails after this long instead of holding the run.
const timeout = 60_000;

let site;
let service;
before(async () => {
  site = await startWebsite();
  service = await startService(site.url);
}, { timeout });
after(async () => stop(service, site), { timeout });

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

// A local stand-in for the service, for answers the real one never gives:
// `answer` answers every request.
async function standInWith(answer) {
  const server = http.createServer((request, response) => {
    request.resume();
    answer(request, response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    server,
    url: `http://127.0.0.1:${server.address().port}`,
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// A stand-in that answers every request as given.
function standIn(status, contentType, body) {
  return standInWith((request, response) => {
    response.writeHead(status, { "Content-Type": contentType });
    response.end(body);
  });
}

const signedOutDocument = JSON.stringify({ status: "ok", authState: "signed_out", accountSignIn: "signed_out" });

// Sends the head of a 200 answer, then nothing.
function stall(request, response) {
  const eventStream = request.url === "/api/v1/auth/events";
  response.writeHead(200, { "Content-Type": eventStream ? "text/event-stream" : "application/json" });
  response.flushHeaders();
}

test("every call answers the service's documents", { timeout }, async () => {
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

test("each failure has its own name and says what happened", { timeout }, async (t) => {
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
    for (const [what, answer] of [
      ["no head", () => {}],
      ["a head, then a body that stalls", stall],
    ]) {
      const standing = await standInWith(answer);
      try {
        const client = createClient({ serviceUrl: standing.url, timeoutMs: 100 });
        await assert.rejects(client.authStatus(), (error) => {
          assert.ok(error instanceof ServiceNotRunningError, `${what}: ${error}`);
          assert.match(error.message, /did not answer at .* within 100 ms/, what);
          return true;
        });
      } finally {
        standing.close();
      }
    }
  });
});

test("a watch follows every change through the event stream", { timeout }, async () => {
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

test("without a stream a watch polls, and goes back to the stream once one is free", { timeout }, async () => {
  const held = await holdEveryStream();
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

    held();
    await client.signOut();
    await waitFor(() => Promise.resolve(seen.length === 3 && watch.isStreaming()), "the stream again");
    assert.deepEqual(seen, ["signed_out", "sign_in_pending", "signed_out"]);
  } finally {
    watch.stop();
    held();
  }
});

test("while the service is not running a watch backs off, doubling its pause up to the longest, with jitter", { timeout }, async () => {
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
  const steps = [100, 200, 400, 800, 1000, 1000];
  pauses.forEach((ms, i) => assert.ok(ms >= steps[i] / 2 && ms <= steps[i], `pause ${i + 1} of ${ms} ms, step ${steps[i]}`));
  // One failure told per try, though each try asked for the stream and the status.
  assert.equal(errors.length, 6);
  assert.ok(errors.every((error) => error instanceof ServiceNotRunningError));
});

// Runs a watch for `tries` tries, with no pause between them; each try's
// failures, the pauses and the statuses told.
async function watchTries(clientOptions, tries) {
  const failures = [];
  const pauses = [];
  const statuses = [];
  let thisTry = [];
  let watch;
  const sleep = async (ms) => {
    failures.push(thisTry);
    pauses.push(ms);
    thisTry = [];
    if (failures.length === tries) watch.stop();
  };
  watch = createClient({ ...clientOptions, sleep }).watchAuthStatus((status) => statuses.push(status.authState), {
    onError: (error) => thisTry.push(error),
  });
  await waitFor(() => Promise.resolve(failures.length === tries), `${tries} tries`, 20000);
  return { failures, pauses, statuses };
}

// A stream that delivers one event and ends with it, as the service ends its
// streams when it stops; `retryMs` is its retry field.
function streamThatEnds(retryMs) {
  return (request, response) => {
    if (request.url !== "/api/v1/auth/events") return stall(request, response);
    response.writeHead(200, { "Content-Type": "text/event-stream" });
    response.end(`retry: ${retryMs}\r\n\r\ndata: ${signedOutDocument}\r\n\r\n`);
  };
}

// A stream cut inside its second event; the status answers.
function streamCutMidEvent(request, response) {
  if (request.url !== "/api/v1/auth/events") {
    response.writeHead(200, { "Content-Type": "application/json" });
    return response.end(signedOutDocument);
  }
  response.writeHead(200, { "Content-Type": "text/event-stream" });
  response.write(`data: ${signedOutDocument}\n\ndata: {"status": "o`, () => response.socket.destroy());
}

test("a watch tells each failed try once, as one of its errors", { timeout }, async (t) => {
  const foreignPage = (url, init) => fetch(url, { ...init, headers: { ...init.headers, Origin: "https://elsewhere.example" } });
  // [failure, the stand-in's answer (none: the real service), client options,
  //  the error each try tells (none: no failure), what it says, statuses told]
  const cases = [
    ["the stream cut mid-event", streamCutMidEvent, {}, ServiceNotRunningError, /broke off its answer/, ["signed_out"]],
    ["a body that stalls", stall, { timeoutMs: 200 }, ServiceNotRunningError, /did not answer at .* within 200 ms/, []],
    ["HTML with 200", "html", {}, UnexpectedAnswerError, /something other than JSON/, []],
    ["a refused origin (403)", undefined, { fetch: foreignPage }, RequestRefusedError, /^Veltrix Service does not accept requests from this origin\.$/, []],
    ["too many streams (503)", undefined, {}, RequestRefusedError, /^Veltrix Service has too many open event streams\.$/, ["signed_out"]],
    ["nothing listens", "none", {}, ServiceNotRunningError, /is not running at/, []],
    ["the stream ended by the service", streamThatEnds(60), {}, undefined, undefined, ["signed_out"]],
  ];
  for (const [failure, answer, options, expected, message, statuses] of cases) {
    await t.test(failure, async () => {
      const standing =
        answer === "html"
          ? await standIn(200, "text/html", "<!doctype html><p>a captive portal</p>")
          : typeof answer === "function"
            ? await standInWith(answer)
            : undefined;
      const serviceUrlOfCase = answer === "none" ? "http://127.0.0.1:9" : (standing?.url ?? serviceUrl);
      const held = failure.includes("503") ? await holdEveryStream() : undefined;
      try {
        const seen = await watchTries({ serviceUrl: serviceUrlOfCase, ...options }, 3);
        for (const [i, errors] of seen.failures.entries()) {
          if (!expected) {
            assert.deepEqual(errors, [], `try ${i + 1} told a failure`);
            continue;
          }
          assert.equal(errors.length, 1, `try ${i + 1} told ${errors.length} failures: ${errors.join("; ")}`);
          assert.ok(errors[0] instanceof expected, `try ${i + 1} told ${errors[0]}`);
          assert.match(errors[0].message, message);
        }
        assert.deepEqual(seen.statuses, statuses);
        // The retry field of a stream the service ended sets the pause.
        if (!expected) assert.ok(seen.pauses.every((ms) => ms >= 30 && ms <= 60), `pauses ${seen.pauses}`);
      } finally {
        held?.();
        standing?.close();
      }
    });
  }
});

test("a watch tells the status again when the service is back, even unchanged", { timeout }, async () => {
  // Pauses of 20 to 40 ms that count the tries.
  let tries = 0;
  const countingSleep = (ms, signal) => {
    ++tries;
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      signal.addEventListener("abort", () => clearTimeout(timer) || resolve(), { once: true });
    });
  };
  const client = createClient({ sleep: countingSleep });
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
    // The stream the stop ended is no failure of its own, and no failure is told twice.
    assert.ok(
      errors.every((error) => error instanceof ServiceNotRunningError),
      `told: ${errors.map((error) => `${error.name}: ${error.message}`).join("; ")}`,
    );
    assert.ok(errors.length <= tries, `${errors.length} failures told in ${tries} tries`);
  } finally {
    watch.stop();
  }
});

// One stream that the service ends, then refusals of everything.
function endedThenRefused() {
  let streams = 0;
  const ended = streamThatEnds(50);
  return (request, response) => {
    if (request.url === "/api/v1/auth/events" && streams++ === 0) return ended(request, response);
    response.writeHead(503, { "Content-Type": "application/json" });
    response.end('{"status": "unavailable", "message": "Veltrix Service is stopping."}');
  };
}

// A Node.js process that runs one watch, stops it from where it is told, and
// must then end by itself: a timer or request left behind keeps it alive (the
// pauses here are 20 s), and it reports what is left after 3 s.
const stoppingWatch = `
const { createClient } = await import(process.env.CLIENT_MODULE);
const from = process.env.STOP_FROM;
let watch;
function stopHere(where) {
  console.log(JSON.stringify({ where, streaming: watch.isStreaming() }));
  watch.stop();
  setTimeout(() => {
    console.error("still running after stop: " + process.getActiveResourcesInfo().join(", "));
    process.exit(3);
  }, 3000).unref();
}
watch = createClient({ serviceUrl: process.env.SERVICE_URL }).watchAuthStatus(
  () => from === "onStatus" && stopHere("onStatus"),
  {
    minRetryMs: 20000,
    onError: (error) => {
      if (from === "onError") stopHere("onError: " + error.name);
      if (from === "a timer in the pause") setTimeout(() => stopHere("a timer in the pause"), 50);
    },
  },
);
if (from === "a timer while a request hangs") setTimeout(() => stopHere(from), 300);
`;

test("after stop() from anywhere a watch leaves no timer or request behind", { timeout }, async (t) => {
  // [where stop() is called, where the watch is, the service (none: the real one)]
  const cases = [
    ["onError", "nothing listens", "none"],
    ["onError", "a status refused after a stream the service ended", endedThenRefused()],
    ["a timer in the pause", "nothing listens", "none"],
    ["onStatus", "the stream", undefined],
    ["onStatus", "a poll (too many streams)", undefined],
    ["a timer while a request hangs", "a stalled answer", stall],
  ];
  for (const [from, where, answer] of cases) {
    await t.test(`${from}, during ${where}`, async () => {
      const standing = typeof answer === "function" ? await standInWith(answer) : undefined;
      const held = where.includes("too many") ? await holdEveryStream() : undefined;
      try {
        const child = startProcess(process.execPath, ["--input-type=module", "-e", stoppingWatch], {
          CLIENT_MODULE: new URL("../../clients/js/veltrix-service-client.mjs", import.meta.url).href,
          SERVICE_URL: answer === "none" ? "http://127.0.0.1:9" : (standing?.url ?? serviceUrl),
          STOP_FROM: from,
        });
        const code = await child.exited;
        assert.equal(code, 0, child.output.stderr);
        const stopped = JSON.parse(child.output.stdout);
        if (from === "onError") assert.match(stopped.where, /^onError: (ServiceNotRunningError|RequestRefusedError)$/);
        assert.equal(stopped.streaming, where === "the stream", `isStreaming() at the stop: ${stopped.streaming}`);
      } finally {
        held?.();
        standing?.close();
      }
    });
  }
});
