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
  /** The website the account belongs to, or the one a sign-in would use. */
  websiteBaseUrl: string;
  /** Once a sign-in has ever completed; kept after a sign-out. */
  lastAuthAtUtc?: string;
  /** Once the state has ever changed. */
  lastUpdatedAtUtc?: string;
}

/** No account is signed in and no sign-in is pending. */
export interface SignedOutStatus extends AuthStatusCommon {
  authState: "signed_out";
  accountSignIn: "signed_out";
  /** Left from an incomplete account. */
  accountUserId?: string;
  accountEmail?: string;
  serviceAccessExpiresAtUtc?: string;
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
  accountUserId?: string;
  accountEmail?: string;
  serviceAccessExpiresAtUtc?: string;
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
export type ServiceError = ServiceNotRunningError | RequestRefusedError | UnexpectedAnswerError;

export interface ClientOptions {
  /** defaultServiceUrl unless given. */
  serviceUrl?: string;
  /** Limit of each call, its answer's body included; 10000 unless given. */
  timeoutMs?: number;
  /** globalThis.fetch unless given. */
  fetch?: (input: string, init: RequestInit) => Promise<Response>;
  /** The watch's pause between tries, to end early when `signal` aborts; a timer unless given. */
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

export interface WatchOptions {
  /** Told once of every failed try; the watch goes on. */
  onError?: (error: ServiceError) => void;
  /** First pause after a failed try, before jitter; 250 unless given. */
  minRetryMs?: number;
  /** Longest pause, before jitter; 1500 unless given, never below minRetryMs. */
  maxRetryMs?: number;
}

export interface Watch {
  /** Ends the watch, its requests and its timers at once; no call of onStatus or onError follows. */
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
  health(): Promise<{ status: "ok" }>;
  serviceStatus(): Promise<ServiceStatus>;
  authStatus(): Promise<AuthStatus & { status: "ok" }>;
  startSignIn(request?: SignInStartRequest): Promise<SignInStartAnswer>;
  signOut(): Promise<SignedOutStatus & { status: "signed_out" }>;
  watchAuthStatus(onStatus: (status: AuthStatus & { status: "ok" }) => void, options?: WatchOptions): Watch;
}

export declare function createClient(options?: ClientOptions): VeltrixServiceClient;
