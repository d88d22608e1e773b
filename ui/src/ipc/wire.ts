/**
 * Wire contract between the page and the native side.
 *
 * This file is the reference for the native implementation: every command key the page
 * sends, the argument object it passes and the answer it expects, plus the records the
 * native side pushes through `__ZORUI__.dispatch` (events and channel messages). The
 * bootstrap itself (global name, invoke/dispatch semantics, callback ids) is described in
 * README.md beside this file and typed by `ZoruiBootstrap` below.
 *
 * Conventions for every command:
 * - Arguments are one JSON object (never null); commands without arguments get `{}`.
 * - Success answers with a JSON value (null when there is nothing to return).
 * - Failure rejects with the raw error value, in practice a JSON string (the command's
 *   error text, or the permission check's "Command {} not allowed by ACL"). Never an Error.
 * - Keys are camelCase exactly as written here.
 */

// ---------------------------------------------------------------------------
// Records of the application state (JSON forms of the service link)

export type SessionState = 'Idle' | 'Running' | 'End';

export interface UserMeta {
  email: string | null;
  school: string | null;
  firstName: string | null;
  lastName: string | null;
}

export interface AuthInfo {
  userId: string;
  username: string;
  meta: UserMeta | null;
}

export interface SessionAttachment {
  name: string;
  /** byte count, unsigned 32-bit */
  size: number;
  url: string;
}

export interface Session {
  state: SessionState;
  id: string;
  name: string;
  attachments: SessionAttachment[];
  /** present only when the native side kept fewer attachments than the service listed */
  attachmentsLeftOut?: number;
  formUrl: string | null;
  /** milliseconds since the epoch, present only when > 0 */
  startTime: number | null;
  endTime: number | null;
  scheduledStartTime: number | null;
  scheduledEndTime: number | null;
}

export interface IpcState {
  connected: boolean;
  connStatus: boolean;
  /** major << 16 | minor << 8 | patch */
  version: number;
  apiEndpoint: string;
  authInfo: AuthInfo | null;
  session: Session | null;
}

export type ServiceStatus =
  | 'not_installed'
  | 'stopped'
  | 'start_pending'
  | 'stop_pending'
  | 'running'
  | 'unknown';

// ---------------------------------------------------------------------------
// Events ("plugin:event|listen")

/** Event names the page listens to, with the payload each carries. */
export interface EventPayloads {
  'ipc:state-synced': IpcState;
  'ipc:disconnected': null;
  'ipc:session': Session | null;
  'ipc:conn-status': boolean;
  'ipc:auth-logged-out': null;
  'ipc:auth-info': AuthInfo;
}
export type EventName = keyof EventPayloads;

/** Listen target: the page always listens to events addressed to anything. */
export interface EventTarget {
  kind: 'Any';
}

/**
 * What the native side dispatches to a listener's callback id for each emitted event:
 * `__ZORUI__.dispatch(handler, {event, id, payload})`, where `id` is the eventId that
 * "plugin:event|listen" answered and `payload` is the event's JSON value (not a string).
 */
export interface EventRecord<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

// ---------------------------------------------------------------------------
// Updater

/** Answer of "plugin:updater|check" when an update exists (null otherwise). */
export interface UpdateMetadata {
  /** resource id naming this update for download_and_install */
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

/**
 * Messages sent on the progress channel of "plugin:updater|download_and_install"
 * (`__ZORUI__.dispatch(onEvent, message)`); the page ignores them.
 */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

// ---------------------------------------------------------------------------
// HTTP plug-in

/** Header list: name/value pairs, in order. */
export type HeaderList = [string, string][];

export interface ClientConfig {
  method: string;
  url: string;
  headers: HeaderList;
  /** request body bytes; the page always sends null */
  data: number[] | null;
}

/** Answer of "plugin:http|fetch_send". */
export interface FetchSendResponse {
  status: number;
  statusText: string;
  /** the final URL */
  url: string;
  headers: HeaderList;
  /** resource id of the response body for fetch_read_body / fetch_cancel_body */
  rid: number;
}

/**
 * Answer of "plugin:http|fetch_read_body": the next chunk of the body as base64 text
 * (non-empty), or null as the end mark. The page calls it until it gets null.
 */
export type FetchReadBodyAnswer = string | null;

// ---------------------------------------------------------------------------
// Child web view

export interface LogicalSize {
  Logical: { width: number; height: number };
}

export interface WebviewOptions {
  url: string;
  /** logical pixels from the window's client area */
  x: number;
  y: number;
  width: number;
  height: number;
  label: string;
}

// ---------------------------------------------------------------------------
// The command table: key -> { args, answer }

type NoArgs = Record<string, never>;

export interface Commands {
  // The program's own commands (no "plugin:" prefix, not subject to the permission table).
  zmq_login: { args: { username: string; password: string }; answer: null };
  zmq_sign_out: { args: NoArgs; answer: null };
  get_ipc_state: { args: NoArgs; answer: IpcState };
  check_svc_status: { args: NoArgs; answer: ServiceStatus };
  install_svc: { args: NoArgs; answer: null };
  start_svc: { args: NoArgs; answer: null };
  stop_svc: { args: NoArgs; answer: null };
  /** not called by the page; listed because the native side answers it */
  zmq_identify: {
    args: NoArgs;
    answer: Omit<IpcState, 'connected'>;
  };

  // Application
  'plugin:app|version': { args: NoArgs; answer: string };

  // Events. `handler` is a callback id from `__ZORUI__.registerCallback`; the answer is the
  // numeric eventId, which unlisten names again.
  'plugin:event|listen': {
    args: { event: string; target: EventTarget; handler: number };
    answer: number;
  };
  'plugin:event|unlisten': { args: { event: string; eventId: number }; answer: null };

  // Updater. `onEvent` is a callback id (see DownloadEvent).
  'plugin:updater|check': { args: NoArgs; answer: UpdateMetadata | null };
  'plugin:updater|download_and_install': {
    args: { onEvent: number; rid: number };
    answer: null;
  };

  // HTTP plug-in: fetch answers the request's resource id.
  'plugin:http|fetch': { args: { clientConfig: ClientConfig }; answer: number };
  'plugin:http|fetch_send': { args: { rid: number }; answer: FetchSendResponse };
  'plugin:http|fetch_read_body': { args: { rid: number }; answer: FetchReadBodyAnswer };
  'plugin:http|fetch_cancel_body': { args: { rid: number }; answer: null };

  // Child web view "submission-form" in the window "main".
  'plugin:webview|create_webview': {
    args: { windowLabel: string; options: WebviewOptions };
    answer: null;
  };
  'plugin:webview|set_webview_size': { args: { label: string; value: LogicalSize }; answer: null };
  'plugin:webview|set_webview_focus': { args: { label: string }; answer: null };
  'plugin:webview|webview_close': { args: { label: string }; answer: null };

  // Crash-report plug-in: sent by the script that plug-in injects, not by this bundle.
  'plugin:sentry|envelope': { args: { envelope: string }; answer: null };
  'plugin:sentry|breadcrumb': { args: { breadcrumb: Record<string, unknown> }; answer: null };
}
export type CommandKey = keyof Commands;

// ---------------------------------------------------------------------------
// The bootstrap the shell injects at document start (main web view only)

export interface ZoruiBootstrap {
  /**
   * Sends one command. Resolves with the JSON answer; rejects with the raw error value
   * (usually a string), never wrapped in an Error.
   */
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Registers a page callback and returns its id (a positive integer, unique per page). */
  registerCallback(fn: (message: unknown) => void): number;
  /** Forgets a callback; later dispatches to its id are dropped silently. */
  unregisterCallback(id: number): void;
  /**
   * Called by the native side (evaluated script) to deliver one message to a callback id:
   * an EventRecord for event listeners, a DownloadEvent for the updater's channel.
   */
  dispatch(id: number, message: unknown): void;
}

export const BOOTSTRAP_GLOBAL = '__ZORUI__';
