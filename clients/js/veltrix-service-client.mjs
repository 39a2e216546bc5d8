// A client of the Veltrix Service's local API for web pages and Node.js
// (18 or later). It needs nothing but fetch, and has no dependencies.
//
//   import { createClient } from "./veltrix-service-client.mjs";
//   const service = createClient();
//   const status = await service.authStatus();            // status.authState: "signed_out", ...
//   const started = await service.startSignIn({ openBrowser: true });
//   const watch = service.watchAuthStatus((status) => show(status.authState));
//   watch.stop();
//
// Every call fails with one of three errors: ServiceNotRunningError (nothing
// answered: the service is not running, or a browser hid a refusal of the
// page's origin), RequestRefusedError (the service answered with a refusal;
// its message is the service's own) and UnexpectedAnswerError (an answer this
// client does not understand).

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

/** Nothing answered at the service's address within the time limit. */
export class ServiceNotRunningError extends Error {
  /** @param {string} message @param {unknown} [cause] */
  constructor(message, cause) {
    super(message, { cause });
    this.name = "ServiceNotRunningError";
  }
}

/** The service refused the request; `message` is the service's message when it gave one. */
export class RequestRefusedError extends Error {
  /** @param {string} message @param {number} status @param {string | undefined} statusWord */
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
 * @typedef {"signed_out" | "sign_in_pending" | "signed_in"} AuthState
 *
 * @typedef {object} AuthStatus  The auth status document; members without a value are left out.
 * @property {string} status  "ok", or the outcome of a sign-in start or sign-out
 * @property {string} service
 * @property {string} apiVersion
 * @property {AuthState} authState
 * @property {AuthState} accountSignIn
 * @property {string} [accountUserId]
 * @property {string} [accountEmail]
 * @property {string} [websiteBaseUrl]
 * @property {string} [lastAuthAtUtc]
 * @property {string} [lastUpdatedAtUtc]
 * @property {string} [serviceAccessExpiresAtUtc]
 * @property {string} [challengeId]  while a sign-in is pending
 * @property {string} [signInUrl]  while a sign-in is pending
 * @property {string} [callbackUrl]  while a sign-in is pending
 * @property {string} [pendingAuthStartedAtUtc]
 * @property {string} [pendingAuthExpiresAtUtc]
 * @property {boolean} [browserOpened]  in the answer of a sign-in start
 * @property {string} [runtime]  in the service status
 *
 * @typedef {object} ClientOptions
 * @property {string} [serviceUrl]  defaultServiceUrl unless given
 * @property {number} [timeoutMs]  limit of each call; 10000 unless given
 * @property {typeof fetch} [fetch]  globalThis.fetch unless given
 * @property {(ms: number, signal: AbortSignal) => Promise<void>} [sleep]  the watch's pause between tries
 *
 * @typedef {object} WatchOptions
 * @property {(error: Error) => void} [onError]  told of every failed try; the watch goes on
 * @property {number} [minRetryMs]  first pause after the stream or a poll failed; 1000 unless given
 * @property {number} [maxRetryMs]  longest pause; 30000 unless given
 *
 * @typedef {object} Watch
 * @property {() => void} stop  ends the watch; no call of onStatus or onError follows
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

function sleepFor(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    }
    signal.addEventListener("abort", done, { once: true });
  });
}

// A signal that aborts with the caller's signal or after `timeoutMs`.
function limitedSignal(timeoutMs, outer) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error("timeout")), timeoutMs);
  const abort = () => controller.abort(outer.reason);
  if (outer) {
    if (outer.aborted) abort();
    else outer.addEventListener("abort", abort, { once: true });
  }
  return {
    signal: controller.signal,
    clearTimer: () => clearTimeout(timer),
    release() {
      clearTimeout(timer);
      outer?.removeEventListener("abort", abort);
    },
  };
}

async function refusalOf(response) {
  let document;
  try {
    document = JSON.parse(await response.text());
  } catch {
    document = undefined;
  }
  const message =
    typeof document?.message === "string"
      ? document.message
      : `Veltrix Service refused the request with status ${response.status}.`;
  return new RequestRefusedError(message, response.status, typeof document?.status === "string" ? document.status : undefined);
}

/**
 * A client of the service at `options.serviceUrl`.
 * @param {ClientOptions} [options]
 */
export function createClient(options = {}) {
  const serviceUrl = (options.serviceUrl ?? defaultServiceUrl).replace(/\/+$/, "");
  const timeoutMs = options.timeoutMs ?? 10000;
  const fetchFunction = options.fetch ?? ((...args) => globalThis.fetch(...args));
  const sleep = options.sleep ?? sleepFor;

  // The answer's response, or the named error. `outer` aborts the call.
  async function send(method, path, body, outer, accept = "application/json") {
    const limit = limitedSignal(timeoutMs, outer);
    /** @type {RequestInit} */
    const init = { method, headers: { Accept: accept }, signal: limit.signal };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetchFunction(serviceUrl + path, init);
    } catch (error) {
      limit.release();
      if (outer?.aborted) throw error;
      throw new ServiceNotRunningError(
        limit.signal.aborted
          ? `Veltrix Service did not answer at ${serviceUrl} within ${timeoutMs} ms.`
          : `Veltrix Service is not running at ${serviceUrl}, or it refused this page's origin.`,
        error,
      );
    }
    if (accept !== "application/json") return { response, ...limit };
    try {
      if (!response.ok) throw await refusalOf(response);
      return { response, release: limit.release };
    } catch (error) {
      limit.release();
      throw error;
    }
  }

  async function callJson(method, path, body) {
    const { response, release } = await send(method, path, body);
    let document;
    try {
      document = JSON.parse(await response.text());
    } catch {
      throw new UnexpectedAnswerError(`Veltrix Service answered ${path} with something other than JSON.`, response.status);
    } finally {
      release();
    }
    return document;
  }

  async function callStatus(method, path, body) {
    const document = await callJson(method, path, body);
    if (!isAuthStatus(document))
      throw new UnexpectedAnswerError(`Veltrix Service answered ${path} without an auth status.`, 200);
    return document;
  }

  // Reads the event stream until it ends, calling `onDocument` for each event.
  async function readEvents(signal, onDocument) {
    const { response, release, clearTimer } = await send("GET", paths.authEvents, undefined, signal, "text/event-stream");
    try {
      if (!response.ok) throw await refusalOf(response);
      if (!(response.headers.get("Content-Type") ?? "").startsWith("text/event-stream") || !response.body)
        throw new UnexpectedAnswerError("Veltrix Service answered the event stream with something else.", response.status);
      // The time limit covers the opening only; stopping the watch still ends the stream.
      clearTimer();
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let text = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        text += value.replace(/\r\n?/g, "\n");
        let end;
        while ((end = text.indexOf("\n\n")) >= 0) {
          const event = text.slice(0, end);
          text = text.slice(end + 2);
          const data = event
            .split("\n")
            .filter((line) => line.startsWith("data:"))
            .map((line) => line.slice(line.startsWith("data: ") ? 6 : 5))
            .join("\n");
          if (!data) continue; // a keep-alive comment
          let document;
          try {
            document = JSON.parse(data);
          } catch {
            document = undefined;
          }
          if (!isAuthStatus(document))
            throw new UnexpectedAnswerError("Veltrix Service sent an event without an auth status.", response.status);
          onDocument(document);
        }
      }
    } finally {
      release();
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

    /** Forgets the account and any pending sign-in. @returns {Promise<AuthStatus>} */
    signOut() {
      return callStatus("POST", paths.signOut, {});
    },

    /**
     * Calls `onStatus` with the auth status now and at every change, from the
     * service's event stream, and once more after a failed poll. While the stream is unavailable (the service is
     * not running, or has as many streams open as it allows) it polls the
     * status instead, after pauses that double from minRetryMs up to
     * maxRetryMs, and goes back to the stream as soon as it opens.
     * @param {(status: AuthStatus) => void} onStatus
     * @param {WatchOptions} [watchOptions]
     * @returns {Watch}
     */
    watchAuthStatus(onStatus, watchOptions = {}) {
      const minRetryMs = watchOptions.minRetryMs ?? 1000;
      const maxRetryMs = watchOptions.maxRetryMs ?? 30000;
      const controller = new AbortController();
      const signal = controller.signal;
      let streaming = false;
      let lastText;

      const deliver = (document) => {
        const text = JSON.stringify({ ...document, status: undefined });
        if (signal.aborted || text === lastText) return;
        lastText = text;
        onStatus(document);
      };
      const report = (error) => {
        if (!signal.aborted) watchOptions.onError?.(error);
      };

      (async () => {
        let pauseMs = minRetryMs;
        while (!signal.aborted) {
          try {
            await readEvents(signal, (document) => {
              streaming = true;
              pauseMs = minRetryMs;
              deliver(document);
            });
          } catch (error) {
            report(error);
          }
          streaming = false;
          if (signal.aborted) return;
          try {
            deliver(await callStatus("GET", paths.authStatus));
          } catch (error) {
            // After a failure the next status is told even if unchanged, so
            // that a page can take back what it showed for the failure.
            lastText = undefined;
            report(error);
          }
          await sleep(pauseMs, signal);
          pauseMs = Math.min(pauseMs * 2, maxRetryMs);
        }
      })();

      return {
        stop: () => controller.abort(),
        isStreaming: () => streaming,
      };
    },
  };
}
