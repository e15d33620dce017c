// The page's client of the service's HTTP API: JSON over HTTPS with the web view's fetch, an
// optional bearer token and one error type. Each service call checks its reply against its
// record: a reply that does not fit fails the call as any other failure would.
import { boolean, list, nullable, number, oneOf, optional, record, text, type Check } from "./replyCheck";

export type FetchFunction = (input: string, init?: RequestInit) => Promise<Response>;

export interface ApiClientOptions {
  baseUrl: string;
  fetch?: FetchFunction;
}

export interface RequestOptions {
  headers?: Record<string, string>;
  accessToken?: string;
}

export class PelmoApiError extends Error {
  readonly statusCode: number;
  readonly body: unknown;

  constructor(statusCode: number, body: unknown) {
    super(`Pelmo API request failed: ${statusCode}`);
    this.name = "PelmoApiError";
    this.statusCode = statusCode;
    this.body = body;
  }
}

// A copy of the headers with lower-cased names; of two names that differ only in case the later wins.
export function normalizeHeaders(headers: Record<string, string> | undefined): Record<string, string> {
  const normalized: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers ?? {})) normalized[name.toLowerCase()] = value;
  return normalized;
}

// The body of a failed response: null when blank, parsed JSON when labelled so, else the text.
export async function readErrorBody(response: Response): Promise<unknown> {
  const text = await response.text();
  if (!text.trim()) return null;
  const contentType = response.headers.get("content-type") ?? "";
  if (contentType.includes("application/json")) return JSON.parse(text);
  return text;
}

export class PelmoApiClient {
  readonly baseUrl: string;
  readonly fetchImpl: FetchFunction;

  constructor(options: ApiClientOptions) {
    this.baseUrl = options.baseUrl.replace(/\/+$/, "");
    const given = options.fetch ?? globalThis.fetch;
    // Called with the global object as receiver: the web view's fetch refuses any other.
    this.fetchImpl = (input, init) => given.call(globalThis, input, init);
  }

  url(path: string): string {
    return `${this.baseUrl}/${path.replace(/^\/+/, "")}`;
  }

  buildHeaders(options: RequestOptions = {}): Record<string, string> {
    const headers = normalizeHeaders(options.headers);
    if (options.accessToken && !("authorization" in headers)) {
      headers.authorization = `Bearer ${options.accessToken}`;
    }
    return headers;
  }

  get<T>(path: string, options?: RequestOptions): Promise<T> {
    return this.request<T>("GET", path, this.buildHeaders(options));
  }

  post<T>(path: string, body: unknown, options?: RequestOptions): Promise<T> {
    const headers = this.buildHeaders(options);
    if (!("content-type" in headers)) headers["content-type"] = "application/json";
    return this.request<T>("POST", path, headers, JSON.stringify(body));
  }

  private async request<T>(method: string, path: string, headers: Record<string, string>, body?: string): Promise<T> {
    const init: RequestInit = { method, headers };
    if (body !== undefined) init.body = body;
    const response = await this.fetchImpl(this.url(path), init);
    if (response.status < 200 || response.status > 299) {
      throw new PelmoApiError(response.status, await readErrorBody(response));
    }
    return JSON.parse(await response.text()) as T;
  }
}

export function createApiClient(baseUrl: string, options: Omit<ApiClientOptions, "baseUrl"> = {}): PelmoApiClient {
  return new PelmoApiClient({ ...options, baseUrl });
}

// Records of the service API, keys as on the wire.

export interface AuthSettings {
  registration_enabled: boolean;
  email_verify_enabled: boolean;
  turnstile_enabled: boolean;
  turnstile_site_key: string;
}

export interface LoginRequest {
  email: string;
  password: string;
}

export interface RegisterRequest {
  email: string;
  password: string;
  verify_code?: string;
  turnstile_token?: string;
}

export interface AuthTokenResponse {
  access_token?: string | null;
  accessToken?: string | null;
  token?: string | null;
}

export interface SendVerifyCodeRequest {
  email: string;
  turnstile_token?: string;
}

export interface SendVerifyCodeResponse {
  countdown?: number;
}

export type AccountStatus = "active" | "inactive" | "suspended";

export interface AccountSummary {
  userId: string;
  email: string;
  planName: string;
  planExpiresAt: string | null;
  availablePelPoints: number;
  status: AccountStatus;
}

export interface ApiKeyInfo {
  baseUrl: string;
  apiKey?: string;
  copyText?: string;
}

export interface ScenarioInstallTemplate {
  id: string;
  title: string;
  description: string;
  version: string;
  [extra: string]: unknown;
}

export interface AssistantBootstrap {
  codexConfig: { configToml: string; authJson: string };
  scenarios: ScenarioInstallTemplate[];
}

export interface CodexDownloadInfo {
  status: string;
  downloadUrl: string;
  fileName: string;
  sha256?: string;
  sizeBytes?: number;
}

export interface CodexDownloads {
  codexDesktop?: { windowsX64?: CodexDownloadInfo };
}

export interface ApiErrorBody {
  reason?: string;
}

// The checks of the replies, one per record.

const authSettingsReply: Check<AuthSettings> = record({
  registration_enabled: boolean,
  email_verify_enabled: boolean,
  turnstile_enabled: boolean,
  turnstile_site_key: text,
});

const authTokenReply: Check<AuthTokenResponse> = record({
  access_token: optional(text),
  accessToken: optional(text),
  token: optional(text),
});

const sendVerifyCodeReply: Check<SendVerifyCodeResponse> = record({ countdown: optional(number) });

const accountSummaryReply: Check<AccountSummary> = record({
  userId: text,
  email: text,
  planName: text,
  planExpiresAt: nullable(text),
  availablePelPoints: number,
  status: oneOf("active", "inactive", "suspended"),
});

const apiKeyReply: Check<ApiKeyInfo> = record({ baseUrl: text, apiKey: optional(text), copyText: optional(text) });

const bootstrapReply: Check<AssistantBootstrap> = record({
  codexConfig: record({ configToml: text, authJson: text }),
  scenarios: list(record({ id: text, title: text, description: text, version: text })),
});

const downloadInfo: Check<CodexDownloadInfo> = record({
  status: text,
  downloadUrl: text,
  fileName: text,
  sha256: optional(text),
  sizeBytes: optional(number),
});

const downloadsReply: Check<CodexDownloads> = record({
  codexDesktop: optional(record({ windowsX64: optional(downloadInfo) })),
});

// The service calls. Checks run before anything is sent.

function isBlank(value: string | undefined | null): boolean {
  return !value || !value.trim();
}

function requireSession(token: string): void {
  if (isBlank(token)) throw new Error("missing assistant session");
}

// The first of access_token, accessToken, token that is present and not null; an empty text
// taken that way is not passed over.
export function sessionTokenOf(reply: unknown): string {
  const { access_token, accessToken, token: bare } = authTokenReply(reply, "AuthTokenResponse");
  const token = access_token ?? accessToken ?? bare;
  if (!token) throw new Error("missing assistant session");
  return token;
}

function optionalTrimmed(value: string | undefined): string | undefined {
  const trimmed = value?.trim();
  return trimmed ? trimmed : undefined;
}

export async function loginWithPassword(client: PelmoApiClient, email: string, password: string): Promise<string> {
  if (isBlank(email) || isBlank(password)) throw new Error("missing email or password");
  const body: LoginRequest = { email, password };
  return sessionTokenOf(await client.post("/auth/login", body));
}

export async function getAuthSettings(client: PelmoApiClient): Promise<AuthSettings> {
  return authSettingsReply(await client.get("/auth/settings"), "AuthSettings");
}

export async function sendVerifyCode(
  client: PelmoApiClient,
  email: string,
  turnstileToken?: string,
): Promise<SendVerifyCodeResponse> {
  if (isBlank(email)) throw new Error("missing email");
  const body: SendVerifyCodeRequest = { email };
  const token = optionalTrimmed(turnstileToken);
  if (token) body.turnstile_token = token;
  return sendVerifyCodeReply(await client.post("/auth/send-verify-code", body), "SendVerifyCodeResponse");
}

export async function registerAccount(
  client: PelmoApiClient,
  email: string,
  password: string,
  extras: { verifyCode?: string; turnstileToken?: string } = {},
): Promise<string> {
  if (isBlank(email) || isBlank(password)) throw new Error("missing email or password");
  const body: RegisterRequest = { email, password };
  const code = optionalTrimmed(extras.verifyCode);
  if (code) body.verify_code = code;
  const token = optionalTrimmed(extras.turnstileToken);
  if (token) body.turnstile_token = token;
  return sessionTokenOf(await client.post("/auth/register", body));
}

export async function getAccountSummary(client: PelmoApiClient, token: string): Promise<AccountSummary> {
  requireSession(token);
  return accountSummaryReply(await client.get("/account/summary", { accessToken: token }), "AccountSummary");
}

export async function ensureAccountApiKey(client: PelmoApiClient, token: string): Promise<ApiKeyInfo> {
  requireSession(token);
  return apiKeyReply(await client.post("/account/api-key/ensure", {}, { accessToken: token }), "ApiKeyInfo");
}

export async function getAssistantBootstrap(client: PelmoApiClient, token: string): Promise<AssistantBootstrap> {
  requireSession(token);
  return bootstrapReply(await client.get("/assistant/bootstrap", { accessToken: token }), "AssistantBootstrap");
}

export async function getDownloads(client: PelmoApiClient): Promise<CodexDownloads> {
  return downloadsReply(await client.get("/downloads"), "CodexDownloads");
}
