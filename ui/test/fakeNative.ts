// A scripted native side behind window.__ZORUI__: answers commands from a table of
// responders, keeps event listeners by callback id and delivers events through dispatch.
import type { EventRecord, ZoruiBootstrap } from '../src/ipc/wire';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Responder = (args: Record<string, unknown>) => unknown;

interface Listener {
  event: string;
  eventId: number;
  handler: number;
}

/** Throwing this value from a responder rejects the invoke with it, unchanged. */
export function fail(value: unknown): never {
  throw { __reject: value };
}

export class FakeNative implements ZoruiBootstrap {
  calls: Call[] = [];
  private responders = new Map<string, Responder>();
  private callbacks = new Map<number, (m: unknown) => void>();
  private nextCallback = 1;
  private nextEventId = 1;
  listeners: Listener[] = [];
  /** When set, "plugin:event|listen" answers only when releaseListens() is called. */
  holdListens = false;
  private heldListens: (() => void)[] = [];

  constructor() {
    this.on('plugin:event|listen', (args) => {
      const eventId = this.nextEventId++;
      this.listeners.push({ event: String(args.event), eventId, handler: Number(args.handler) });
      return eventId;
    });
    this.on('plugin:event|unlisten', (args) => {
      this.listeners = this.listeners.filter((l) => l.eventId !== args.eventId);
      return null;
    });
    this.on('plugin:app|version', () => '0.5.2');
  }

  install(): this {
    window.__ZORUI__ = this;
    return this;
  }

  on(cmd: string, responder: Responder): this {
    this.responders.set(cmd, responder);
    return this;
  }

  invoke = (cmd: string, args: object): Promise<unknown> => {
    const a = args as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    const answer = (): Promise<unknown> => {
      const responder = this.responders.get(cmd);
      if (!responder) return Promise.reject(`no responder for ${cmd}`);
      try {
        return Promise.resolve(responder(a)).catch((e: unknown) => Promise.reject(unwrap(e)));
      } catch (e) {
        return Promise.reject(unwrap(e));
      }
    };
    if (cmd === 'plugin:event|listen' && this.holdListens) {
      return new Promise((resolve, reject) => this.heldListens.push(() => answer().then(resolve, reject)));
    }
    return answer();
  };

  releaseListens(): void {
    const held = this.heldListens;
    this.heldListens = [];
    held.forEach((go) => go());
  }

  registerCallback = (fn: (m: unknown) => void): number => {
    const id = this.nextCallback++;
    this.callbacks.set(id, fn);
    return id;
  };

  unregisterCallback = (id: number): void => {
    this.callbacks.delete(id);
  };

  dispatch = (id: number, message: unknown): void => {
    this.callbacks.get(id)?.(message);
  };

  /** Emits an event to every listener of it, as the native side would. */
  emit(event: string, payload: unknown): void {
    for (const l of this.listeners.filter((x) => x.event === event)) {
      const record: EventRecord = { event, id: l.eventId, payload };
      this.dispatch(l.handler, record);
    }
  }

  get callbackCount(): number {
    return this.callbacks.size;
  }

  /** Command keys sent, without event plumbing and the version request. */
  commands(): string[] {
    return this.calls
      .map((c) => c.cmd)
      .filter((c) => !c.startsWith('plugin:event|') && c !== 'plugin:app|version');
  }
}

function unwrap(e: unknown): unknown {
  return e !== null && typeof e === 'object' && '__reject' in e ? (e as { __reject: unknown }).__reject : e;
}

/** A promise whose settlement the test controls. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
