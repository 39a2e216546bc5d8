// A client of the Veltrix Service's local API for web pages and Node.js
// (18 or later). It needs nothing but fetch, and has no dependencies.
//
//   import { createClient } from "veltrix-service-client";
//   const service = createClient();
//   const status = await service.authStatus();            // status.authState: "signed_out", ...
//   const started = await service.startSignIn({ openBrowser: true });
//   const watch = service.watchAuthStatus((status) => show(status.authState));
//   watch.stop();
//   await localNetworkPermission();                       // "granted", "prompt", "denied" or "unknown"
//
// Every call fails with one of four errors: ServiceNotRunningError (nothing
// answered, or not in time, or the answer broke off: the service is not
// running, or a browser hid a refusal of the page's origin),
// LocalNetworkAccessDeniedError (the browser keeps the page from apps on this
// device: its user has not let the site reach them), RequestRefusedError (the
// service answered with a refusal; its message is the service's own) and
// UnexpectedAnswerError (an answer this client does not understand). The
// types are in veltrix-service-client.d.mts.

/** The one address the service listens on. */
export const defaultServiceUrl = "http://127.0.0.1:45981";

const paths = {
  health: "/health",
  serviceStatus: "/api/v1/service/status",
  authStatus: "/api/v1/auth/status",
  authEvents: "/api/v1/auth/events",
  signInStart: "/api/v1/auth/sign-in/start",
  signOut: "/api/v1/auth/sign-out",
};

// A call that takes longer than this, its answer's body included, has failed.
const defaultTimeoutMs = 10000;
// The watch's pauses between tries start here and double up to the longest.
// Drawn between half and all of that, the pause at the longest leaves a
// service that comes back unseen for 0.6 s on average and 1.5 s at most; a
// connection refused on loopback about once a second costs nothing.
const defaultMinRetryMs = 250;
const defaultMaxRetryMs = 1500;

/** Nothing answered at the service's address within the time limit, or the answer broke off. */
export class ServiceNotRunningError extends Error {
  /** @param {string} message @param {unknown} [cause] */
  constructor(message, cause) {
    super(message, { cause });
    this.name = "ServiceNotRunningError";
  }
}

/**
 * The browser did not let this page reach the service: its user has not
 * allowed the page's site to reach apps on this device (the browser's local
 * network access permission is denied). The service may well be running.
 */
export class LocalNetworkAccessDeniedError extends Error {
  /** @param {string} message @param {unknown} [cause] */
  constructor(message, cause) {
    super(message, { cause });
    this.name = "LocalNetworkAccessDeniedError";
  }
}

/** The service refused the request; `message` is the service's message when it gave one. */
export class RequestRefusedError extends Error {
  /** @param {string} message @param {number} status @param {string} [statusWord] */
  constructor(message, status, statusWord) {
    super(message);
    this.name = "RequestRefusedError";
    /** The HTTP status of the refusal. */
    this.status = status;
    /** The document's "status" member ("forbidden", "error", ...), when it had one. */
    this.statusWord = statusWord;
  }
}

/** The service answered, but not with what this client expects. */
export class UnexpectedAnswerError extends Error {
  /** @param {string} message @param {number} status */
  constructor(message, status) {
    super(message);
    this.name = "UnexpectedAnswerError";
    /** The HTTP status of the answer. */
    this.status = status;
  }
}

/**
 * The auth status document, one shape per "authState"; members without a
 * value are left out. veltrix-service-client.d.mts spells out each shape.
 * @typedef {"signed_out" | "sign_in_pending" | "signed_in"} AuthState
 * @typedef {{status: string, authState: AuthState} & Record<string, unknown>} AuthStatus
 *
 * @typedef {object} ClientOptions
 * @property {string} [serviceUrl]  defaultServiceUrl unless given
 * @property {number} [timeoutMs]  limit of each call, its answer's body included; 10000 unless given
 * @property {typeof fetch} [fetch]  globalThis.fetch unless given
 * @property {(ms: number, signal: AbortSignal) => Promise<void>} [sleep]  the watch's pause between tries
 *
 * @typedef {object} WatchOptions
 * @property {(error: Error) => void} [onError]  told once of every failed try; the watch goes on
 * @property {number} [minRetryMs]  first pause after a failed try; 250 unless given
 * @property {number} [maxRetryMs]  longest pause; 1500 unless given
 *
 * @typedef {object} Watch
 * @property {() => void} stop  ends the watch, its requests and its timers at once; no call of onStatus or onError follows
 * @property {() => boolean} isStreaming  true while the event stream delivers, false while polling
 */

function isAuthStatus(value) {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof value.status === "string" &&
    typeof value.authState === "string"
  );
}

// Resolves after `ms`, or as soon as `signal` aborts (also when it already has).
function sleepFor(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    }
    signal.addEventListener("abort", done, { once: true });
  });
}

// A pause between `stepMs / 2` and `stepMs`: clients that lost the service
// together do not all come back in the same instant.
function jittered(stepMs) {
  return stepMs / 2 + Math.random() * (stepMs / 2);
}

// The limit of one call: aborts after `timeoutMs` or with the caller's signal.
// release() ends the timer and whatever of the request is still open.
function callLimit(timeoutMs, outer) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  const abort = () => controller.abort();
  if (outer?.aborted) abort();
  else outer?.addEventListener("abort", abort, { once: true });
  return {
    signal: controller.signal,
    timedOut: () => timedOut,
    clearTimer: () => clearTimeout(timer),
    release() {
      clearTimeout(timer);
      outer?.removeEventListener("abort", abort);
      controller.abort();
    },
  };
}

// The browser's permission for pages of public sites to reach the loopback
// address, by the name browsers know it under, the current one first.
const loopbackPermissionNames = ["loopback-network", "local-network-access"];

/**
 * Whether this browser lets the page reach apps on this device, as the
 * browser's permission says, without a request: "granted", "prompt" (the
 * browser asks its user at the page's first call), "denied", or "unknown"
 * where the browser knows no such permission (Node.js, older browsers), in
 * which case nothing stands between the page and the service but the service.
 * Only a secure page (https, or a page on loopback) can be given it; browsers
 * tell an insecure one "denied".
 * @returns {Promise<"granted" | "prompt" | "denied" | "unknown">}
 */
export async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return "unknown";
  for (const name of loopbackPermissionNames) {
    let state;
    try {
      state = (await permissions.query({ name })).state;
    } catch {
      continue; // a name this browser does not know
    }
    if (state === "granted" || state === "prompt" || state === "denied") return state;
  }
  return "unknown";
}

function isOwnError(error) {
  return (
    error instanceof ServiceNotRunningError ||
    error instanceof LocalNetworkAccessDeniedError ||
    error instanceof RequestRefusedError ||
    error instanceof UnexpectedAnswerError
  );
}

function refusalOf(status, text) {
  let document;
  try {
    document = JSON.parse(text);
  } catch {
    document = undefined;
  }
  const message =
    typeof document?.message === "string"
      ? document.message
      : `Veltrix Service refused the request with status ${status}.`;
  return new RequestRefusedError(message, status, typeof document?.status === "string" ? document.status : undefined);
}

/**
 * A client of the service at `options.serviceUrl`.
 * @param {ClientOptions} [options]
 */
export function createClient(options = {}) {
  const serviceUrl = (options.serviceUrl ?? defaultServiceUrl).replace(/\/+$/, "");
  const timeoutMs = options.timeoutMs ?? defaultTimeoutMs;
  const fetchFunction = options.fetch ?? ((...args) => globalThis.fetch(...args));
  const sleep = options.sleep ?? sleepFor;

  // What a failure of fetch or of reading the answer is to the caller. After
  // the caller's own abort (a stopped watch) the error goes nowhere. A browser
  // that blocks the page fails fetch with the same TypeError as a refused
  // connection; only its permission tells the two apart. An insecure page can
  // never be given it, and is told "denied" also where the permission plays
  // no part (a page on loopback itself, refused for its origin).
  async function failureOf(error, limit, answered) {
    if (isOwnError(error)) return error;
    if (limit.timedOut())
      return new ServiceNotRunningError(`Veltrix Service did not answer at ${serviceUrl} within ${timeoutMs} ms.`, error);
    if (answered) return new ServiceNotRunningError(`Veltrix Service at ${serviceUrl} broke off its answer.`, error);
    if (error?.name === "TypeError" && globalThis.isSecureContext === true && (await localNetworkPermission()) === "denied")
      return new LocalNetworkAccessDeniedError(
        `This browser does not let this page reach Veltrix Service at ${serviceUrl}: ` +
          "allow this site to reach apps on this device in the site's settings, then try again.",
        error,
      );
    return new ServiceNotRunningError(
      `Veltrix Service is not running at ${serviceUrl}, or it refused this page's origin.`,
      error,
    );
  }

  // The response to a request, under `limit`.
  async function open(method, path, body, limit, accept) {
    /** @type {RequestInit} */
    const init = { method, headers: { Accept: accept }, signal: limit.signal };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    try {
      return await fetchFunction(serviceUrl + path, init);
    } catch (error) {
      throw await failureOf(error, limit, false);
    }
  }

  async function readText(response, limit) {
    try {
      return await response.text();
    } catch (error) {
      throw await failureOf(error, limit, true);
    }
  }

  // The answer's JSON document; `outer` aborts the call.
  async function callJson(method, path, body, outer) {
    const limit = callLimit(timeoutMs, outer);
    try {
      const response = await open(method, path, body, limit, "application/json");
      const text = await readText(response, limit);
      if (!response.ok) throw refusalOf(response.status, text);
      try {
        return JSON.parse(text);
      } catch {
        throw new UnexpectedAnswerError(`Veltrix Service answered ${path} with something other than JSON.`, response.status);
      }
    } finally {
      limit.release();
    }
  }

  async function callStatus(method, path, body, outer) {
    const document = await callJson(method, path, body, outer);
    if (!isAuthStatus(document))
      throw new UnexpectedAnswerError(`Veltrix Service answered ${path} without an auth status.`, 200);
    return document;
  }

  // Reads the event stream until the service ends it, calling `onDocument` for
  // each event and `onRetry` for each "retry:" field. The time limit covers
  // the opening, up to the first event; `signal` ends the stream at any time.
  async function readEvents(signal, onDocument, onRetry) {
    const limit = callLimit(timeoutMs, signal);
    try {
      const response = await open("GET", paths.authEvents, undefined, limit, "text/event-stream");
      if (!response.ok) throw refusalOf(response.status, await readText(response, limit));
      if (!(response.headers.get("Content-Type") ?? "").startsWith("text/event-stream") || !response.body)
        throw new UnexpectedAnswerError("Veltrix Service answered the event stream with something else.", response.status);
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let text = "";
      let delivered = false;
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch (error) {
          throw await failureOf(error, limit, true);
        }
        // The service ended the stream: it is stopping. What is left of an
        // unfinished event goes, as with any event-stream reader.
        if (chunk.done && delivered) return;
        if (chunk.done)
          throw new ServiceNotRunningError(`Veltrix Service at ${serviceUrl} ended the event stream before its first event.`);
        text += chunk.value;
        // A CR at the end may be the first half of a CRLF split between chunks.
        const held = text.endsWith("\r") ? "\r" : "";
        text = text.slice(0, text.length - held.length).replace(/\r\n?/g, "\n") + held;
        let end;
        while ((end = text.indexOf("\n\n")) >= 0) {
          const lines = text.slice(0, end).split("\n");
          text = text.slice(end + 2);
          const retry = lines.find((line) => /^retry: ?\d+$/.test(line));
          if (retry) onRetry(Number(retry.slice(6)));
          const data = lines
            .filter((line) => line.startsWith("data:"))
            .map((line) => line.slice(line.startsWith("data: ") ? 6 : 5))
            .join("\n");
          if (!data) continue; // a keep-alive comment, or the retry field alone
          let document;
          try {
            document = JSON.parse(data);
          } catch {
            document = undefined;
          }
          if (!isAuthStatus(document))
            throw new UnexpectedAnswerError("Veltrix Service sent an event without an auth status.", response.status);
          limit.clearTimer();
          delivered = true;
          onDocument(document);
        }
      }
    } finally {
      limit.release();
    }
  }

  return {
    serviceUrl,

    /** Resolves to `{ status: "ok" }` while the service runs. @returns {Promise<{status: string}>} */
    health() {
      return callJson("GET", paths.health);
    },

    /** The auth status document plus "runtime". @returns {Promise<AuthStatus>} */
    serviceStatus() {
      return callStatus("GET", paths.serviceStatus);
    },

    /** @returns {Promise<AuthStatus>} */
    authStatus() {
      return callStatus("GET", paths.authStatus);
    },

    /**
     * Starts a browser sign-in, or reports the one pending ("pending") or the
     * account signed in ("already_signed_in"). The answer's signInUrl is the
     * website's page for this sign-in.
     * @param {{siteBaseUrl?: string, openBrowser?: boolean}} [request]
     * @returns {Promise<AuthStatus>}
     */
    startSignIn(request = {}) {
      const body = {};
      if (request.siteBaseUrl !== undefined) body.siteBaseUrl = request.siteBaseUrl;
      if (request.openBrowser !== undefined) body.openBrowser = request.openBrowser;
      return callStatus("POST", paths.signInStart, body);
    },

    /**
     * Forgets the account and any pending sign-in. The service reads no body
     * here, so none is sent (and a page's call needs no preflight).
     * @returns {Promise<AuthStatus>}
     */
    signOut() {
      return callStatus("POST", paths.signOut);
    },

    /**
     * Calls `onStatus` with the auth status now and at every change, from the
     * service's event stream. Each try opens the stream and reads it until it
     * ends; when the stream could not be had, the try asks for the status
     * once instead. A failed try is told to onError once, and the status that
     * follows it is told even if unchanged. Between tries the watch pauses,
     * from about minRetryMs doubling up to maxRetryMs, with jitter; a stream
     * that delivered starts the pauses afresh, and after a stream the service
     * ended, the service's "retry:" field sets the pause.
     * @param {(status: AuthStatus) => void} onStatus
     * @param {WatchOptions} [watchOptions]
     * @returns {Watch}
     */
    watchAuthStatus(onStatus, watchOptions = {}) {
      const minRetryMs = watchOptions.minRetryMs ?? defaultMinRetryMs;
      const maxRetryMs = Math.max(watchOptions.maxRetryMs ?? defaultMaxRetryMs, minRetryMs);
      const controller = new AbortController();
      const signal = controller.signal;
      let streaming = false;
      let lastText;
      let stepMs = minRetryMs;
      let serviceRetryMs;

      // The caller's callbacks run outside the watch: what they throw is
      // theirs, and reaches the host's error reporting, not onError.
      const call = (callback, value) => {
        try {
          callback?.(value);
        } catch (error) {
          queueMicrotask(() => {
            throw error;
          });
        }
      };
      const deliver = (document) => {
        const text = JSON.stringify({ ...document, status: undefined });
        if (signal.aborted || text === lastText) return;
        lastText = text;
        call(onStatus, document);
      };
      const report = (error) => {
        if (!signal.aborted) call(watchOptions.onError, error);
      };

      // One try. Tells whether the stream delivered and whether it ended as
      // the service ends it.
      async function tryOnce() {
        let delivered = false;
        try {
          await readEvents(
            signal,
            (document) => {
              streaming = true;
              delivered = true;
              deliver(document);
            },
            (ms) => (serviceRetryMs = ms),
          );
          return { delivered, ended: true };
        } catch (streamError) {
          streaming = false;
          if (signal.aborted) return { delivered, ended: false };
          try {
            deliver(await callStatus("GET", paths.authStatus, undefined, signal));
            report(streamError);
          } catch (pollError) {
            // The next status is told even if unchanged, so that a page can
            // take back what it showed for the failure.
            lastText = undefined;
            report(pollError);
          }
          return { delivered, ended: false };
        } finally {
          streaming = false;
        }
      }

      (async () => {
        while (!signal.aborted) {
          const { delivered, ended } = await tryOnce();
          if (signal.aborted) return;
          if (delivered) stepMs = minRetryMs;
          const pauseMs = ended && serviceRetryMs !== undefined ? Math.min(serviceRetryMs, maxRetryMs) : stepMs;
          if (!delivered) stepMs = Math.min(stepMs * 2, maxRetryMs);
          await sleep(jittered(pauseMs), signal);
        }
      })();

      return {
        stop: () => controller.abort(),
        isStreaming: () => streaming,
      };
    },
  };
}
