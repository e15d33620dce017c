// The page's client of the service's HTTP API: JSON over HTTPS with the web view's fetch, an
// optional bearer token and one error type. Each service call reads its reply by its record.
import { boolean, list, nullable, number, object, oneOf, reply, text, type Reader } from "./records";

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

// Records of the service API, keys as on the wire, declared as the page reads them (see
// records.ts for how a field is read). Fields the page does not read are not declared: they are
// kept as they came and never looked at.

export interface AuthSettings {
  email_verify_enabled?: boolean;
  turnstile_enabled?: boolean;
  turnstile_site_key?: string;
  [unread: string]: unknown;
}
const readAuthSettings = reply<AuthSettings>({
  email_verify_enabled: boolean,
  turnstile_enabled: boolean,
  turnstile_site_key: text,
});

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

// The session token is the first key present and not null, so a token key keeps null apart from
// a value of another type, which it reads as an empty text: taken, and then missing.
export interface AuthTokenResponse {
  access_token?: string | null;
  accessToken?: string | null;
  token?: string | null;
  [unread: string]: unknown;
}
const tokenKey: Reader<string | null | undefined> = (value) => (value === undefined || value === null ? value : (text(value) ?? ""));
const readAuthToken = reply<AuthTokenResponse>({ access_token: tokenKey, accessToken: tokenKey, token: tokenKey });

export interface SendVerifyCodeRequest {
  email: string;
  turnstile_token?: string;
}

export interface SendVerifyCodeResponse {
  countdown?: number;
  [unread: string]: unknown;
}
const readSendVerifyCode = reply<SendVerifyCodeResponse>({ countdown: number });

const accountStatuses = ["active", "inactive", "suspended"] as const;
export type AccountStatus = (typeof accountStatuses)[number];

export interface AccountSummary {
  email?: string;
  planName?: string;
  planExpiresAt?: string | null;
  availablePelPoints?: number;
  status?: AccountStatus;
  [unread: string]: unknown;
}
const readAccountSummary = reply<AccountSummary>({
  email: text,
  planName: text,
  planExpiresAt: nullable(text),
  availablePelPoints: number,
  status: oneOf(accountStatuses),
});

export interface ApiKeyInfo {
  baseUrl?: string;
  apiKey?: string;
  copyText?: string;
  [unread: string]: unknown;
}
const readApiKey = reply<ApiKeyInfo>({ baseUrl: text, apiKey: text, copyText: text });

// A scenario template: the page reads its id and title; the element itself goes on to the native
// install as it came, whose own reader answers for it.
export interface ScenarioFields {
  id?: string;
  title?: string;
  [unread: string]: unknown;
}
export type ScenarioInstallTemplate = unknown;
export const scenarioFields = reply<ScenarioFields>({ id: text, title: text });

// The ids of the scenarios that have one, in the list's order.
export function scenarioIdsOf(scenarios: readonly ScenarioInstallTemplate[]): string[] {
  return scenarios.flatMap((scenario) => scenarioFields(scenario).id ?? []);
}

export interface CodexConfigTexts {
  configToml?: string;
  authJson?: string;
  [unread: string]: unknown;
}

export interface AssistantBootstrap {
  codexConfig?: CodexConfigTexts;
  scenarios: ScenarioInstallTemplate[];
  [unread: string]: unknown;
}
const readBootstrap = reply<AssistantBootstrap>({
  codexConfig: object<CodexConfigTexts>({ configToml: text, authJson: text }),
  scenarios: list,
});

export interface CodexDownloadInfo {
  status?: string;
  downloadUrl?: string;
  fileName?: string;
  sha256?: string;
  sizeBytes?: number;
  [unread: string]: unknown;
}

// The installers of the desktop application, by platform; the page reads the one for Windows on x64.
export interface CodexDesktopDownloads {
  windowsX64?: CodexDownloadInfo;
  [unread: string]: unknown;
}

export interface CodexDownloads {
  codexDesktop?: CodexDesktopDownloads;
  [unread: string]: unknown;
}
const readDownloads = reply<CodexDownloads>({
  codexDesktop: object<CodexDesktopDownloads>({
    windowsX64: object<CodexDownloadInfo>({ status: text, downloadUrl: text, fileName: text, sha256: text, sizeBytes: number }),
  }),
});

export interface ApiErrorBody {
  reason?: string;
  [unread: string]: unknown;
}
// The body of a failed request as the page looks into it.
export const apiErrorBody = reply<ApiErrorBody>({ reason: text });

// The service calls. Checks run before anything is sent.

function isBlank(value: string | undefined | null): boolean {
  return !value || !value.trim();
}

function requireSession(token: string): void {
  if (isBlank(token)) throw new Error("missing assistant session");
}

// The first of access_token, accessToken, token that is present and not null; an empty text
// taken that way is not passed over.
export function sessionTokenOf(answer: unknown): string {
  const { access_token, accessToken, token: bare } = readAuthToken(answer);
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
  return readAuthSettings(await client.get("/auth/settings"));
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
  return readSendVerifyCode(await client.post("/auth/send-verify-code", body));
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
  return readAccountSummary(await client.get("/account/summary", { accessToken: token }));
}

export async function ensureAccountApiKey(client: PelmoApiClient, token: string): Promise<ApiKeyInfo> {
  requireSession(token);
  return readApiKey(await client.post("/account/api-key/ensure", {}, { accessToken: token }));
}

export async function getAssistantBootstrap(client: PelmoApiClient, token: string): Promise<AssistantBootstrap> {
  requireSession(token);
  return readBootstrap(await client.get("/assistant/bootstrap", { accessToken: token }));
}

export async function getDownloads(client: PelmoApiClient): Promise<CodexDownloads> {
  return readDownloads(await client.get("/downloads"));
}
