// The page's client of the service's HTTP API: JSON over HTTPS with the web view's fetch, an
// optional bearer token and one error type. Each service call reads its reply by its record.
import * as z from "zod/mini";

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

// Records of the service API, keys as on the wire, declared as the page reads them. The page
// does not validate a reply: a field it reads counts as absent when it is missing, null or of
// another type than its record gives, and each reader's rule for an absent value applies. Fields
// it does not read are not declared: they are kept as they came and never looked at. So nothing
// of another type reaches the page, and what a JSON answer holds never fails a call by itself.

// A field the page reads: its value when it has the declared type, else absent.
function read<T extends z.ZodMiniType>(type: T) {
  return z.catch(z.optional(type), undefined);
}

// An object of the declared fields; a value that is no JSON object reads as one with no fields.
function record<Shape extends z.core.$ZodLooseShape>(shape: Shape) {
  const declared = z.looseObject(shape);
  return z.catch(declared, () => declared.parse({}));
}

const text = z.string();

const authSettingsRecord = record({
  email_verify_enabled: read(z.boolean()),
  turnstile_enabled: read(z.boolean()),
  turnstile_site_key: read(text),
});
export type AuthSettings = z.output<typeof authSettingsRecord>;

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
const tokenKey = z.catch(z.nullish(text), "");
const authTokenRecord = record({ access_token: tokenKey, accessToken: tokenKey, token: tokenKey });
export type AuthTokenResponse = z.output<typeof authTokenRecord>;

export interface SendVerifyCodeRequest {
  email: string;
  turnstile_token?: string;
}

const sendVerifyCodeRecord = record({ countdown: read(z.number()) });
export type SendVerifyCodeResponse = z.output<typeof sendVerifyCodeRecord>;

const accountStatuses = ["active", "inactive", "suspended"] as const;
export type AccountStatus = (typeof accountStatuses)[number];

const accountSummaryRecord = record({
  email: read(text),
  planName: read(text),
  planExpiresAt: read(z.nullable(text)),
  availablePelPoints: read(z.number()),
  status: read(z.enum(accountStatuses)),
});
export type AccountSummary = z.output<typeof accountSummaryRecord>;

const apiKeyRecord = record({ baseUrl: read(text), apiKey: read(text), copyText: read(text) });
export type ApiKeyInfo = z.output<typeof apiKeyRecord>;

// A scenario template: the page reads its id and title; the element itself goes on to the native
// install as it came, whose own reader answers for it.
const scenarioRecord = record({ id: read(text), title: read(text) });
export type ScenarioFields = z.output<typeof scenarioRecord>;
export type ScenarioInstallTemplate = unknown;

export function scenarioFields(template: ScenarioInstallTemplate): ScenarioFields {
  return scenarioRecord.parse(template);
}

// The ids of the scenarios that have one, in the list's order.
export function scenarioIdsOf(scenarios: readonly ScenarioInstallTemplate[]): string[] {
  return scenarios.flatMap((scenario) => scenarioFields(scenario).id ?? []);
}

const bootstrapRecord = record({
  codexConfig: read(z.looseObject({ configToml: read(text), authJson: read(text) })),
  scenarios: z.catch(z.array(z.unknown()), () => []),
});
export type AssistantBootstrap = z.output<typeof bootstrapRecord>;

const downloadInfoRecord = z.looseObject({
  status: read(text),
  downloadUrl: read(text),
  fileName: read(text),
  sha256: read(text),
  sizeBytes: read(z.number()),
});
export type CodexDownloadInfo = z.output<typeof downloadInfoRecord>;

const downloadsRecord = record({ codexDesktop: read(z.looseObject({ windowsX64: read(downloadInfoRecord) })) });
export type CodexDownloads = z.output<typeof downloadsRecord>;

const apiErrorBodyRecord = record({ reason: read(text) });
export type ApiErrorBody = z.output<typeof apiErrorBodyRecord>;

// The body of a failed request as the page looks into it.
export function apiErrorBody(body: unknown): ApiErrorBody {
  return apiErrorBodyRecord.parse(body);
}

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
  const { access_token, accessToken, token: bare } = authTokenRecord.parse(reply);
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
  return authSettingsRecord.parse(await client.get("/auth/settings"));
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
  return sendVerifyCodeRecord.parse(await client.post("/auth/send-verify-code", body));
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
  return accountSummaryRecord.parse(await client.get("/account/summary", { accessToken: token }));
}

export async function ensureAccountApiKey(client: PelmoApiClient, token: string): Promise<ApiKeyInfo> {
  requireSession(token);
  return apiKeyRecord.parse(await client.post("/account/api-key/ensure", {}, { accessToken: token }));
}

export async function getAssistantBootstrap(client: PelmoApiClient, token: string): Promise<AssistantBootstrap> {
  requireSession(token);
  return bootstrapRecord.parse(await client.get("/assistant/bootstrap", { accessToken: token }));
}

export async function getDownloads(client: PelmoApiClient): Promise<CodexDownloads> {
  return downloadsRecord.parse(await client.get("/downloads"));
}
