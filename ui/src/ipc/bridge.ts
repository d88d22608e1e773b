// Page-side layer over the native bootstrap: typed invoke, event listening and channels.
// Arguments are never logged here: the password of zmq_login passes through invoke.
import type { CommandKey, Commands, EventRecord, ZoruiBootstrap } from './wire';

declare global {
  interface Window {
    __ZORUI__?: ZoruiBootstrap;
  }
}

function bootstrap(): ZoruiBootstrap {
  const b = window.__ZORUI__;
  if (!b) throw 'native bridge unavailable';
  return b;
}

/** Sends a command; rejects with the command's raw error value. */
export function invoke<K extends CommandKey>(
  cmd: K,
  args: Commands[K]['args'],
): Promise<Commands[K]['answer']> {
  let b: ZoruiBootstrap;
  try {
    b = bootstrap();
  } catch (e) {
    return Promise.reject(e);
  }
  return b.invoke(cmd, args) as Promise<Commands[K]['answer']>;
}

export type Unlisten = () => Promise<void>;

/**
 * Listens to `event` with the target {kind: "Any"}. Resolves, once the native side has
 * registered the listener, to a function that drops the page-side callback first and
 * then sends "plugin:event|unlisten".
 */
export async function listen<P>(event: string, handler: (record: EventRecord<P>) => void): Promise<Unlisten> {
  const b = bootstrap();
  const handlerId = b.registerCallback((message) => handler(message as EventRecord<P>));
  let eventId: number;
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  } catch (e) {
    b.unregisterCallback(handlerId);
    throw e;
  }
  return () => {
    b.unregisterCallback(handlerId);
    const done = invoke('plugin:event|unlisten', { event, eventId }).then(() => undefined);
    // Callers never wait for this; a refused unlisten must not surface as unhandled.
    done.catch(() => undefined);
    return done;
  };
}

/** A message channel handed to a command as a callback id. */
export class Channel<T> {
  readonly id: number;
  constructor(onMessage: (message: T) => void) {
    this.id = bootstrap().registerCallback((m) => onMessage(m as T));
  }
  close(): void {
    window.__ZORUI__?.unregisterCallback(this.id);
  }
}
