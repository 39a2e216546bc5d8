// Types of veltrix-service-client.mjs. They use the standard fetch types
// (fetch, AbortSignal, RequestInit): TypeScript's "dom" library, or @types/node.

export declare const defaultServiceUrl: "http://127.0.0.1:45981";

export type AuthState = "signed_out" | "sign_in_pending" | "signed_in";

/** What every auth status document carries, whatever the state. */
interface AuthStatusCommon {
  /** "ok", or the outcome of a sign-in start ("pending", "already_signed_in") or sign-out ("signed_out"). */
  status: string;
  /** "Veltrix Service". */
  service: string;
  /** "v1". */
  apiVersion: string;
  /**
   * The website of the latest sign-in started on this machine, kept after it
   * completes and after a sign-out; before the first, the service's own
   * website (its VELTRIX_SERVICE_SITE_URL, else the Veltrix website). Not
   * necessarily the one the next sign-in uses: that is the start's
   * siteBaseUrl, or the service's own website.
   */
  websiteBaseUrl: string;
  /** Once a sign-in has ever completed; kept after a sign-out. */
  lastAuthAtUtc?: string | undefined;
  /** Once the state has ever changed. */
  lastUpdatedAtUtc?: string | undefined;
}

/** No account is signed in and no sign-in is pending. */
export interface SignedOutStatus extends AuthStatusCommon {
  authState: "signed_out";
  accountSignIn: "signed_out";
  /** Left from an incomplete account. */
  accountUserId?: string | undefined;
  accountEmail?: string | undefined;
  serviceAccessExpiresAtUtc?: string | undefined;
  challengeId?: never;
  signInUrl?: never;
  callbackUrl?: never;
  pendingAuthStartedAtUtc?: never;
  pendingAuthExpiresAtUtc?: never;
}

/** A browser sign-in is under way; its page is signInUrl. */
export interface SignInPendingStatus extends AuthStatusCommon {
  authState: "sign_in_pending";
  accountSignIn: "sign_in_pending";
  challengeId: string;
  signInUrl: string;
  callbackUrl: string;
  pendingAuthStartedAtUtc: string;
  pendingAuthExpiresAtUtc: string;
  accountUserId?: string | undefined;
  accountEmail?: string | undefined;
  serviceAccessExpiresAtUtc?: string | undefined;
}

/** An account is signed in until serviceAccessExpiresAtUtc. */
export interface SignedInStatus extends AuthStatusCommon {
  authState: "signed_in";
  accountSignIn: "signed_in";
  accountUserId: string;
  accountEmail: string;
  serviceAccessExpiresAtUtc: string;
  challengeId?: never;
  signInUrl?: never;
  callbackUrl?: never;
  pendingAuthStartedAtUtc?: never;
  pendingAuthExpiresAtUtc?: never;
}

/** The auth status document, told apart by authState; members without a value are left out. */
export type AuthStatus = SignedOutStatus | SignInPendingStatus | SignedInStatus;

/** The answer of GET /api/v1/service/status. */
export type ServiceStatus = AuthStatus & { status: "ok"; runtime: string };

/** The answer of a sign-in start: the pending sign-in, or the account already signed in. */
export type SignInStartAnswer =
  | (SignInPendingStatus & { status: "pending"; browserOpened: boolean })
  | (SignedInStatus & { status: "already_signed_in" });

/** Nothing answered at the service's address within the time limit, or the answer broke off. */
export declare class ServiceNotRunningError extends Error {
  constructor(message: string, cause?: unknown);
  name: "ServiceNotRunningError";
}

/**
 * The browser did not let this page reach the service: its user has not
 * allowed the page's site to reach apps on this device (the browser's local
 * network access permission is denied). The service may well be running.
 */
export declare class LocalNetworkAccessDeniedError extends Error {
  constructor(message: string, cause?: unknown);
  name: "LocalNetworkAccessDeniedError";
}

/** The service refused the request; `message` is the service's message when it gave one. */
export declare class RequestRefusedError extends Error {
  constructor(message: string, status: number, statusWord?: string);
  name: "RequestRefusedError";
  /** The HTTP status of the refusal. */
  status: number;
  /** The document's "status" member ("forbidden", "error", "unavailable"), when it had one. */
  statusWord: string | undefined;
}

/** The service answered, but not with what this client expects. */
export declare class UnexpectedAnswerError extends Error {
  constructor(message: string, status: number);
  name: "UnexpectedAnswerError";
  /** The HTTP status of the answer. */
  status: number;
}

/** Every way a call or a try of the watch fails. */
export type ServiceError =
  | ServiceNotRunningError
  | LocalNetworkAccessDeniedError
  | RequestRefusedError
  | UnexpectedAnswerError;

/**
 * Whether the browser lets a page reach apps on this device: "prompt" means
 * the browser asks its user at the page's first call; "unknown" where the
 * browser knows no such permission (Node.js, older browsers). Only a secure
 * page (https, or a page on loopback) can be given it; browsers tell an
 * insecure one "denied".
 */
export type LocalNetworkPermission = "granted" | "prompt" | "denied" | "unknown";

/** The browser's local network access permission for this page, asked without a request. */
export declare function localNetworkPermission(): Promise<LocalNetworkPermission>;

export interface ClientOptions {
  /** defaultServiceUrl unless given. */
  serviceUrl?: string | undefined;
  /** Limit of each call, its answer's body included; 10000 unless given. */
  timeoutMs?: number | undefined;
  /** globalThis.fetch unless given. */
  fetch?: ((input: string, init: RequestInit) => Promise<Response>) | undefined;
  /** The watch's pause between tries, to end early when `signal` aborts; a timer unless given. */
  sleep?: ((ms: number, signal: AbortSignal) => Promise<void>) | undefined;
}

export interface WatchOptions {
  /** Told once of every failed try; the watch goes on. */
  onError?: ((error: ServiceError) => void) | undefined;
  /** First pause after a failed try, before jitter; 250 unless given. */
  minRetryMs?: number | undefined;
  /** Longest pause, before jitter; 1500 unless given, never below minRetryMs. */
  maxRetryMs?: number | undefined;
}

export interface Watch {
  /** Ends the watch, its requests and its timers at once; no call of onStatus or onError follows. */
  stop(): void;
  /** True while the event stream delivers, false while polling. */
  isStreaming(): boolean;
}

export interface SignInStartRequest {
  /**
   * The website to sign in on: http on 127.0.0.1 or localhost (any port and
   * path), or the Veltrix website; unless given, the service's own website.
   * Any other address silently becomes the Veltrix website.
   */
  siteBaseUrl?: string | undefined;
  /** Whether the service opens the sign-in page in the default browser. */
  openBrowser?: boolean | undefined;
}

export interface VeltrixServiceClient {
  readonly serviceUrl: string;
  health(): Promise<{ status: "ok" }>;
  serviceStatus(): Promise<ServiceStatus>;
  authStatus(): Promise<AuthStatus & { status: "ok" }>;
  startSignIn(request?: SignInStartRequest): Promise<SignInStartAnswer>;
  signOut(): Promise<SignedOutStatus & { status: "signed_out" }>;
  watchAuthStatus(onStatus: (status: AuthStatus & { status: "ok" }) => void, options?: WatchOptions): Watch;
}

export declare function createClient(options?: ClientOptions): VeltrixServiceClient;
