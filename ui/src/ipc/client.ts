// The service client: one thin wrapper per command and per event the page uses, and fetchPdf.
// No retry, no caching, no time-out, no conversion of answers.
import { invoke, listen, type Unlisten } from './bridge';
import type { AuthInfo, EventName, EventPayloads, IpcState, ServiceStatus, Session } from './wire';

export type { AuthInfo, IpcState, Session, SessionAttachment, ServiceStatus, UserMeta } from './wire';
export type { Unlisten } from './bridge';

export const login = (username: string, password: string): Promise<null> =>
  invoke('zmq_login', { username, password });
export const signOut = (): Promise<null> => invoke('zmq_sign_out', {});
export const getIpcState = (): Promise<IpcState> => invoke('get_ipc_state', {});
export const checkServiceStatus = (): Promise<ServiceStatus> => invoke('check_svc_status', {});
export const installService = (): Promise<null> => invoke('install_svc', {});
export const startService = (): Promise<null> => invoke('start_svc', {});
export const stopService = (): Promise<null> => invoke('stop_svc', {});

function subscribe<E extends EventName>(event: E, cb: (payload: EventPayloads[E]) => void): Promise<Unlisten> {
  return listen<EventPayloads[E]>(event, (record) => cb(record.payload));
}

export const onStateSynced = (cb: (state: IpcState) => void) => subscribe('ipc:state-synced', cb);
export const onDisconnected = (cb: () => void) => subscribe('ipc:disconnected', () => cb());
export const onSession = (cb: (session: Session | null) => void) => subscribe('ipc:session', cb);
export const onConnStatus = (cb: (connected: boolean) => void) => subscribe('ipc:conn-status', cb);
export const onAuthLoggedOut = (cb: () => void) => subscribe('ipc:auth-logged-out', () => cb());
export const onAuthInfo = (cb: (info: AuthInfo) => void) => subscribe('ipc:auth-info', cb);

function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/**
 * The largest document the PDF tab takes. Exam documents are a few MiB; the whole document is
 * held in the page (and again as the viewer's copy), so an endless or huge answer stops here.
 */
export const PDF_MAX_BYTES = 64 * 1024 * 1024;
const PDF_TOO_LARGE = 'PDF fetch failed (larger than 64 MiB)';

function declaredLength(headers: [string, string][]): number | null {
  const found = headers.find(([name]) => name.toLowerCase() === 'content-length');
  if (!found || !/^\d+$/.test(found[1].trim())) return null;
  return Number(found[1].trim());
}

/** Downloads an attachment through the native HTTP plug-in and resolves with its bytes. */
export async function fetchPdf(url: string): Promise<Uint8Array> {
  const rid = await invoke('plugin:http|fetch', {
    clientConfig: { method: 'GET', url, headers: [], data: null },
  });
  const res = await invoke('plugin:http|fetch_send', { rid });
  if (res.status < 200 || res.status > 299) {
    throw new Error(`PDF fetch failed (${res.status})`);
  }
  // No body belongs to these statuses.
  if (res.status === 204 || res.status === 205) return new Uint8Array(0);

  const cancel = () => invoke('plugin:http|fetch_cancel_body', { rid: res.rid }).catch(() => undefined);
  const declared = declaredLength(res.headers);
  if (declared !== null && declared > PDF_MAX_BYTES) {
    cancel();
    throw new Error(PDF_TOO_LARGE);
  }

  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    let chunk: string | null;
    try {
      chunk = await invoke('plugin:http|fetch_read_body', { rid: res.rid });
    } catch (e) {
      cancel();
      throw e;
    }
    if (chunk === null) break;
    const bytes = decodeBase64(chunk);
    total += bytes.length;
    if (total > PDF_MAX_BYTES) {
      chunks.length = 0;
      cancel();
      throw new Error(PDF_TOO_LARGE);
    }
    chunks.push(bytes);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
