import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  fetchPdf,
  getIpcState,
  login,
  onAuthInfo,
  onAuthLoggedOut,
  onConnStatus,
  onDisconnected,
  onSession,
  onStateSynced,
} from '../src/ipc/client';
import { downloadAndInstall } from '../src/ipc/plugins';
import { FakeNative, fail } from './fakeNative';
import { ipcState, session, USER } from './fixtures';

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative().install();
});
afterEach(() => {
  delete window.__ZORUI__;
});

describe('commands', () => {
  it('passes arguments untouched and rejects with the raw error text', async () => {
    native.on('zmq_login', () => fail('Not identified yet -- no API endpoint'));
    const rejection = await login('  jane ', ' pw ').catch((e: unknown) => e);
    expect(rejection).toBe('Not identified yet -- no API endpoint');
    expect(native.calls).toEqual([{ cmd: 'zmq_login', args: { username: '  jane ', password: ' pw ' } }]);

    native.on('get_ipc_state', () => ipcState());
    await expect(getIpcState()).resolves.toEqual(ipcState());
    expect(native.calls[1]).toEqual({ cmd: 'get_ipc_state', args: {} });
  });

  it('rejects when the bootstrap is missing', async () => {
    delete window.__ZORUI__;
    await expect(getIpcState()).rejects.toBe('native bridge unavailable');
  });
});

describe('subscriptions', () => {
  it('listen with target Any and hand callbacks the payload alone', async () => {
    const got: unknown[][] = [];
    const record = (name: string) => (...args: unknown[]) => got.push([name, ...args]);
    await onStateSynced(record('synced'));
    await onDisconnected(record('disconnected'));
    await onSession(record('session'));
    await onConnStatus(record('conn'));
    await onAuthLoggedOut(record('loggedOut'));
    await onAuthInfo(record('auth'));

    const listens = native.calls.filter((c) => c.cmd === 'plugin:event|listen');
    expect(listens.map((c) => c.args.event)).toEqual([
      'ipc:state-synced',
      'ipc:disconnected',
      'ipc:session',
      'ipc:conn-status',
      'ipc:auth-logged-out',
      'ipc:auth-info',
    ]);
    for (const c of listens) {
      expect(c.args.target).toEqual({ kind: 'Any' });
      expect(typeof c.args.handler).toBe('number');
    }

    native.emit('ipc:state-synced', ipcState());
    native.emit('ipc:disconnected', null);
    native.emit('ipc:session', session());
    native.emit('ipc:session', null);
    native.emit('ipc:conn-status', false);
    native.emit('ipc:auth-logged-out', null);
    native.emit('ipc:auth-info', USER);
    expect(got).toEqual([
      ['synced', ipcState()],
      ['disconnected'],
      ['session', session()],
      ['session', null],
      ['conn', false],
      ['loggedOut'],
      ['auth', USER],
    ]);
  });

  it('unsubscribing stops that callback only and sends unlisten with the event id', async () => {
    const a = vi.fn();
    const b = vi.fn();
    const unA = await onConnStatus(a);
    await onConnStatus(b);
    const eventIdA = native.listeners[0]!.eventId;

    await unA();
    expect(native.calls.at(-1)).toEqual({
      cmd: 'plugin:event|unlisten',
      args: { event: 'ipc:conn-status', eventId: eventIdA },
    });
    native.emit('ipc:conn-status', true);
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith(true);
  });

  it('drops the page-side callback at once, even before unlisten is answered', async () => {
    const cb = vi.fn();
    const un = await onConnStatus(cb);
    const handler = native.listeners[0]!.handler;
    native.on('plugin:event|unlisten', () => fail('refused'));
    const pending = un();
    native.dispatch(handler, { event: 'ipc:conn-status', id: 1, payload: true });
    expect(cb).not.toHaveBeenCalled();
    await expect(pending).rejects.toBe('refused');
  });

  it('a refused listen rejects with the raw value and leaves no callback behind', async () => {
    native.on('plugin:event|listen', () => fail('Command plugin:event|listen not allowed by ACL'));
    await expect(onSession(vi.fn())).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(native.callbackCount).toBe(0);
  });
});

describe('updater channel', () => {
  it('passes a channel id and the update rid, and frees the channel afterwards', async () => {
    native.on('plugin:updater|download_and_install', (args) => {
      native.dispatch(Number(args.onEvent), { event: 'Started', data: { contentLength: 10 } });
      return null;
    });
    await downloadAndInstall({ rid: 9, currentVersion: '0.5.2', version: '0.6.0', date: null, body: null });
    const call = native.calls[0]!;
    expect(call.cmd).toBe('plugin:updater|download_and_install');
    expect(call.args.rid).toBe(9);
    expect(typeof call.args.onEvent).toBe('number');
    expect(native.callbackCount).toBe(0);
  });
});

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe('fetchPdf', () => {
  function serve(status: number, chunks: (string | Error)[]) {
    native.on('plugin:http|fetch', () => 11);
    native.on('plugin:http|fetch_send', () => ({ status, statusText: '', url: 'https://x.test/a.pdf', headers: [], rid: 12 }));
    native.on('plugin:http|fetch_read_body', () => {
      const next = chunks.shift();
      if (next === undefined) return null;
      if (next instanceof Error) fail(next.message);
      return next;
    });
    native.on('plugin:http|fetch_cancel_body', () => null);
  }

  it.each([
    {
      name: '200 with two chunks',
      status: 200,
      chunks: [b64([0x25, 0x50, 0x44]), b64([0x46, 0xff, 0x00])],
      bytes: [0x25, 0x50, 0x44, 0x46, 0xff, 0x00],
      after: ['plugin:http|fetch_read_body', 'plugin:http|fetch_read_body', 'plugin:http|fetch_read_body'],
    },
    { name: '204 has no body', status: 204, chunks: [], bytes: [], after: [] },
  ])('$name', async ({ status, chunks, bytes, after }) => {
    serve(status, [...chunks]);
    const got = await fetchPdf('https://x.test/a.pdf');
    expect(Array.from(got)).toEqual(bytes);
    expect(native.calls[0]).toEqual({
      cmd: 'plugin:http|fetch',
      args: { clientConfig: { method: 'GET', url: 'https://x.test/a.pdf', headers: [], data: null } },
    });
    expect(native.calls[1]).toEqual({ cmd: 'plugin:http|fetch_send', args: { rid: 11 } });
    expect(native.calls.slice(2).map((c) => c.cmd)).toEqual(after);
    for (const c of native.calls.slice(2)) expect(c.args).toEqual({ rid: 12 });
  });

  it('404 fails with the status and reads nothing', async () => {
    serve(404, [b64([1])]);
    const err = await fetchPdf('https://x.test/a.pdf').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect(String(err)).toBe('Error: PDF fetch failed (404)');
    expect(native.commands()).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send']);
  });

  it('a failed read cancels the body and rejects with the raw error', async () => {
    serve(200, [b64([1, 2]), new Error('connection reset')]);
    await expect(fetchPdf('https://x.test/a.pdf')).rejects.toBe('connection reset');
    expect(native.commands().slice(2)).toEqual([
      'plugin:http|fetch_read_body',
      'plugin:http|fetch_read_body',
      'plugin:http|fetch_cancel_body',
    ]);
    expect(native.calls.at(-1)!.args).toEqual({ rid: 12 });
  });

  it.each([
    { name: 'declared over the bound', length: String(64 * 1024 * 1024 + 1), reads: 0 },
    // No length given: read until the bound is passed, then no further.
    { name: 'endless', length: null, reads: 65 },
  ])('a document $name is refused and its body cancelled', async ({ length, reads }) => {
    const mib = btoa('\0'.repeat(1024 * 1024));
    native.on('plugin:http|fetch', () => 11);
    native.on('plugin:http|fetch_send', () => ({
      status: 200,
      statusText: 'OK',
      url: 'https://x.test/a.pdf',
      headers: length === null ? [] : [['Content-Length', length]],
      rid: 12,
    }));
    native.on('plugin:http|fetch_read_body', () => mib);
    native.on('plugin:http|fetch_cancel_body', () => null);
    const err = await fetchPdf('https://x.test/a.pdf').catch((e: unknown) => e);
    expect(String(err)).toBe('Error: PDF fetch failed (larger than 64 MiB)');
    const after = native.commands().slice(2);
    expect(after).toEqual([...Array(reads).fill('plugin:http|fetch_read_body'), 'plugin:http|fetch_cancel_body']);
    expect(native.calls.at(-1)!.args).toEqual({ rid: 12 });
  });

  it('a refused request rejects with the plug-in text unchanged', async () => {
    native.on('plugin:http|fetch', () => fail('url not allowed on the configured scope: http://x.test/a.pdf'));
    await expect(fetchPdf('http://x.test/a.pdf')).rejects.toBe(
      'url not allowed on the configured scope: http://x.test/a.pdf',
    );
  });
});

describe('submission form', () => {
  type Form = typeof import('../src/submissionForm');
  let form: Form;

  beforeEach(async () => {
    vi.resetModules();
    form = await import('../src/submissionForm');
    for (const cmd of ['create_webview', 'set_webview_size', 'set_webview_focus', 'webview_close']) {
      native.on(`plugin:webview|${cmd}`, () => null);
    }
    setViewport(1240, 800);
  });

  function setViewport(width: number, height: number) {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: height });
  }
  function resize(width: number, height: number) {
    setViewport(width, height);
    window.dispatchEvent(new Event('resize'));
  }
  const size = (width: number, height: number) => ({
    cmd: 'plugin:webview|set_webview_size',
    args: { label: 'submission-form', value: { Logical: { width, height } } },
  });
  const focus = { cmd: 'plugin:webview|set_webview_focus', args: { label: 'submission-form' } };
  const create = (url: string, width: number, height: number) => ({
    cmd: 'plugin:webview|create_webview',
    args: { windowLabel: 'main', options: { url, x: 240, y: 0, width, height, label: 'submission-form' } },
  });

  it('moves through shown, hidden, shown and absent with the right native calls', () => {
    form.showSubmissionForm('https://forms.test/a');
    form.showSubmissionForm('https://forms.test/b'); // only resizes and focuses
    resize(1040, 700);
    form.hideSubmissionForm();
    resize(900, 600); // hidden: stays 0 x 0
    form.showSubmissionForm('https://forms.test/c');
    form.destroySubmissionForm();
    resize(1200, 700); // listener removed
    expect(native.calls).toEqual([
      create('https://forms.test/a', 1000, 800),
      focus,
      size(1000, 800),
      focus,
      size(800, 700),
      size(0, 0),
      size(660, 600),
      focus,
      { cmd: 'plugin:webview|webview_close', args: { label: 'submission-form' } },
    ]);
  });

  it('hide and destroy without a form view do nothing', () => {
    form.hideSubmissionForm();
    form.destroySubmissionForm();
    expect(native.calls).toEqual([]);
  });

  it('after destroy, show creates a fresh web view with one resize listener', () => {
    const add = vi.spyOn(window, 'addEventListener');
    form.showSubmissionForm('https://forms.test/a');
    form.destroySubmissionForm();
    form.showSubmissionForm('https://forms.test/b');
    resize(1000, 500);
    expect(native.calls.filter((c) => c.cmd === 'plugin:webview|create_webview')).toHaveLength(2);
    expect(native.calls.at(-3)).toEqual(create('https://forms.test/b', 1000, 800));
    expect(native.calls.at(-2)).toEqual(focus);
    expect(native.calls.at(-1)).toEqual(size(760, 500)); // exactly one resize per event
    expect(add.mock.calls.filter(([type]) => type === 'resize')).toHaveLength(2);
  });

  it('native failures are swallowed and later calls still go out', async () => {
    native.on('plugin:webview|create_webview', () => fail('create failed'));
    native.on('plugin:webview|set_webview_size', () => fail('no such webview'));
    const unhandled = vi.fn();
    window.addEventListener('unhandledrejection', unhandled);
    form.showSubmissionForm('https://forms.test/a');
    form.hideSubmissionForm();
    form.destroySubmissionForm();
    await new Promise((r) => setTimeout(r, 0));
    window.removeEventListener('unhandledrejection', unhandled);
    expect(native.commands()).toEqual([
      'plugin:webview|create_webview',
      'plugin:webview|set_webview_focus',
      'plugin:webview|set_webview_size',
      'plugin:webview|webview_close',
    ]);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
