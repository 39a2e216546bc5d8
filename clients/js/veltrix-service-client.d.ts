// Types of veltrix-service-client.mjs.

export declare const defaultServiceUrl: "http://127.0.0.1:45981";

export type AuthState = "signed_out" | "sign_in_pending" | "signed_in";

/** The auth status document; members without a value are left out. */
export interface AuthStatus {
  /** "ok", or the outcome of a sign-in start ("pending", "already_signed_in") or sign-out ("signed_out"). */
  status: string;
  service: string;
  apiVersion: string;
  authState: AuthState;
  accountSignIn: AuthState;
  accountUserId?: string;
  accountEmail?: string;
  websiteBaseUrl?: string;
  lastAuthAtUtc?: string;
  lastUpdatedAtUtc?: string;
  serviceAccessExpiresAtUtc?: string;
  /** While a sign-in is pending. */
  challengeId?: string;
  signInUrl?: string;
  callbackUrl?: string;
  pendingAuthStartedAtUtc?: string;
  pendingAuthExpiresAtUtc?: string;
  /** In the answer of a sign-in start. */
  browserOpened?: boolean;
  /** In the service status. */
  runtime?: string;
}

/** Nothing answered at the service's address within the time limit. */
export declare class ServiceNotRunningError extends Error {
  name: "ServiceNotRunningError";
}

/** The service refused the request; `message` is the service's message when it gave one. */
export declare class RequestRefusedError extends Error {
  name: "RequestRefusedError";
  status: number;
  /** The document's "status" member ("forbidden", "error", "unavailable"), when it had one. */
  statusWord: string | undefined;
}

/** The service answered, but not with what this client expects. */
export declare class UnexpectedAnswerError extends Error {
  name: "UnexpectedAnswerError";
  status: number;
}

export interface ClientOptions {
  /** defaultServiceUrl unless given. */
  serviceUrl?: string;
  /** Limit of each call; 10000 unless given. */
  timeoutMs?: number;
  /** globalThis.fetch unless given. */
  fetch?: typeof fetch;
  /** The watch's pause between tries; a timer unless given. */
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

export interface WatchOptions {
  /** Told of every failed try; the watch goes on. */
  onError?: (error: ServiceNotRunningError | RequestRefusedError | UnexpectedAnswerError) => void;
  /** First pause after the stream or a poll failed; 1000 unless given. */
  minRetryMs?: number;
  /** Longest pause; 30000 unless given. */
  maxRetryMs?: number;
}

export interface Watch {
  /** Ends the watch; no call of onStatus or onError follows. */
  stop(): void;
  /** True while the event stream delivers, false while polling. */
  isStreaming(): boolean;
}

export interface SignInStartRequest {
  /** The website to sign in on; the service's own choice unless given. */
  siteBaseUrl?: string;
  /** Whether the service opens the sign-in page in the default browser. */
  openBrowser?: boolean;
}

export interface VeltrixServiceClient {
  readonly serviceUrl: string;
  health(): Promise<{ status: string }>;
  serviceStatus(): Promise<AuthStatus>;
  authStatus(): Promise<AuthStatus>;
  startSignIn(request?: SignInStartRequest): Promise<AuthStatus>;
  signOut(): Promise<AuthStatus>;
  watchAuthStatus(onStatus: (status: AuthStatus) => void, options?: WatchOptions): Watch;
}

export declare function createClient(options?: ClientOptions): VeltrixServiceClient;
