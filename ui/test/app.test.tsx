import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/components/App';
import type { IpcState, ServiceStatus } from '../src/ipc/wire';
import { destroySubmissionForm } from '../src/submissionForm';
import { deferred, FakeNative, fail } from './fakeNative';
import { ipcState, session, USER } from './fixtures';

const U = 'plugin:updater|check';
const D = 'plugin:updater|download_and_install';
const S = 'check_svc_status';
const G = 'get_ipc_state';

const OK = ipcState();
const NOT_CONNECTED = ipcState({ connected: false, connStatus: false, version: 0, apiEndpoint: '' });
const UPDATE = { rid: 5, currentVersion: '0.5.2', version: '0.6.0', date: null, body: null };

let native: FakeNative;

beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative().install();
  for (const cmd of ['install_svc', 'start_svc', 'stop_svc']) native.on(cmd, () => null);
  native.on(U, () => null);
  native.on(S, () => 'running');
  native.on(G, () => OK);
});

afterEach(() => {
  cleanup();
  destroySubmissionForm(); // a form view parked by a test's session view
  vi.useRealTimers();
  delete window.__ZORUI__;
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function scriptReads(reads: IpcState[]) {
  const queue = [...reads];
  native.on(G, () => queue.shift() ?? reads[reads.length - 1]);
}

function screenOf(container: HTMLElement): string {
  if (container.querySelector('.container-loading')) return 'splash';
  if (container.querySelector('.container-login')) return 'login';
  if (container.querySelector('.session-layout')) return 'session';
  if (container.querySelector('.hdr-welcome')) return 'dashboard';
  return 'unknown';
}

function splashOf(container: HTMLElement) {
  const fill = container.querySelector<HTMLElement>('.splash-bar-fill')!;
  return {
    label: container.querySelector('.splash-label')?.textContent ?? null,
    width: fill.style.width,
    red: fill.classList.contains('error'),
    error: container.querySelector('.splash-card > .error')?.textContent ?? null,
    retry: container.querySelector('button.btn')?.textContent === 'Retry',
  };
}

interface Row {
  name: string;
  update?: 'found' | { fails: string };
  download?: 'pending' | { fails: string };
  status?: ServiceStatus | { fails: string };
  install?: { fails: string };
  listen?: { fails: string };
  reads?: IpcState[];
  syncAt?: [number, IpcState][];
  run?: number;
  commands: string[];
  screen?: string;
  splash?: ReturnType<typeof splashOf>;
}

const failed = (width: string, error: string) => ({ label: null, width, red: true, error, retry: true });

const ROWS: Row[] = [
  { name: 'running, connected, expected version, no user', commands: [U, S, G], screen: 'login' },
  {
    name: 'running, connected, user with a running session',
    reads: [ipcState({ authInfo: USER, session: session() })],
    commands: [U, S, G],
    screen: 'session',
  },
  {
    name: 'running, connected, user with an idle session',
    reads: [ipcState({ authInfo: USER, session: session({ state: 'Idle' }) })],
    commands: [U, S, G],
    screen: 'dashboard',
  },
  {
    name: 'not installed: install, pause, start',
    status: 'not_installed',
    commands: [U, S, 'install_svc', 'start_svc', G],
    screen: 'login',
  },
  { name: 'stopped: start at once', status: 'stopped', commands: [U, S, 'start_svc', G], screen: 'login' },
  { name: 'start pending: start at once', status: 'start_pending', commands: [U, S, 'start_svc', G], screen: 'login' },
  { name: 'unknown: start at once', status: 'unknown', commands: [U, S, 'start_svc', G], screen: 'login' },
  {
    name: 'not connected, synchronised within the wait',
    reads: [NOT_CONNECTED],
    syncAt: [[10_000, ipcState({ authInfo: USER })]],
    commands: [U, S, G],
    screen: 'dashboard',
  },
  {
    name: 'not connected and no synchronisation in 30 s',
    reads: [NOT_CONNECTED],
    run: 30_000,
    commands: [U, S, G],
    splash: failed('90%', 'Startup failed: Error: Service did not become available'),
  },
  {
    name: 'version 0: one restart, then a screen although it still differs',
    reads: [ipcState({ version: 0 }), ipcState({ version: 0 })],
    commands: [U, S, G, 'stop_svc', 'start_svc', G],
    screen: 'login',
  },
  {
    name: 'older version, not connected after the restart, then synchronised',
    reads: [ipcState({ version: 65792 }), NOT_CONNECTED],
    syncAt: [[6_000, OK]],
    commands: [U, S, G, 'stop_svc', 'start_svc', G],
    screen: 'login',
  },
  {
    name: 'not installed and an older version',
    status: 'not_installed',
    reads: [ipcState({ version: 66049 }), OK],
    commands: [U, S, 'install_svc', 'start_svc', G, 'stop_svc', 'start_svc', G],
    screen: 'login',
  },
  {
    name: 'update found: download and install, no service command',
    update: 'found',
    download: 'pending',
    commands: [U, D],
    splash: { label: 'Downloading update\u2026', width: '20%', red: false, error: null, retry: false },
  },
  {
    name: 'update check fails',
    update: { fails: 'Could not fetch a valid release JSON from the remote' },
    commands: [U],
    splash: failed('5%', 'Update check failed: Could not fetch a valid release JSON from the remote'),
  },
  {
    name: 'update download fails',
    update: 'found',
    download: { fails: 'signature verification failed' },
    commands: [U, D],
    splash: failed('20%', 'Update check failed: signature verification failed'),
  },
  {
    name: 'a refused subscription counts as an update-check failure',
    listen: { fails: 'Command plugin:event|listen not allowed by ACL' },
    commands: [],
    splash: failed('5%', 'Update check failed: Command plugin:event|listen not allowed by ACL'),
  },
  {
    name: 'status query fails',
    status: { fails: 'OpenSCManagerW failed: 5' },
    commands: [U, S],
    splash: failed('40%', 'Startup failed: OpenSCManagerW failed: 5'),
  },
  {
    name: 'installation fails',
    status: 'not_installed',
    install: { fails: 'ShellExecuteW failed: 1223' },
    commands: [U, S, 'install_svc'],
    splash: failed('55%', 'Startup failed: ShellExecuteW failed: 1223'),
  },
];

describe('start-up sequence', () => {
  it.each(ROWS)('$name', async (row) => {
    if (row.update === 'found') native.on(U, () => UPDATE);
    else if (row.update) native.on(U, () => fail((row.update as { fails: string }).fails));
    if (row.download === 'pending') native.on(D, () => new Promise(() => undefined));
    else if (row.download) native.on(D, () => fail((row.download as { fails: string }).fails));
    if (typeof row.status === 'string') native.on(S, () => row.status);
    else if (row.status) native.on(S, () => fail((row.status as { fails: string }).fails));
    if (row.install) native.on('install_svc', () => fail(row.install!.fails));
    if (row.reads) scriptReads(row.reads);
    if (row.listen) native.on('plugin:event|listen', () => fail(row.listen!.fails));

    const { container } = render(<App />);
    for (const [at, state] of row.syncAt ?? []) setTimeout(() => native.emit('ipc:state-synced', state), at);
    await advance(row.run ?? 20_000);

    expect(native.commands()).toEqual(row.commands);
    if (row.screen) expect(screenOf(container)).toBe(row.screen);
    if (row.splash) {
      expect(screenOf(container)).toBe('splash');
      expect(splashOf(container)).toEqual(row.splash);
    }
  });

  it('shows each step with its label and bar width while it runs', async () => {
    const status = deferred<ServiceStatus>();
    const install = deferred<null>();
    const read = deferred<IpcState>();
    const pendingUpdate = deferred<null>();
    native.on(U, () => pendingUpdate.promise);
    native.on(S, () => status.promise);
    native.on('install_svc', () => install.promise);
    native.on(G, () => read.promise);

    const { container } = render(<App />);
    await advance(0);
    const seen = [splashOf(container)];
    pendingUpdate.resolve(null);
    await advance(0);
    seen.push(splashOf(container));
    status.resolve('not_installed');
    await advance(0);
    seen.push(splashOf(container));
    install.resolve(null);
    await advance(2000);
    seen.push(splashOf(container));
    read.resolve(NOT_CONNECTED);
    await advance(0);
    seen.push(splashOf(container));

    expect(seen.map((s) => [s.label, s.width])).toEqual([
      ['Checking for updates\u2026', '5%'],
      ['Checking service\u2026', '40%'],
      ['Starting service\u2026', '55%'],
      ['Connecting\u2026', '70%'],
      ['Loading\u2026', '90%'],
    ]);
    expect(seen.every((s) => !s.red && s.error === null && !s.retry)).toBe(true);
  });

  it('pauses 2 s between install and start, and between stop and start', async () => {
    native.on(S, () => 'not_installed');
    scriptReads([ipcState({ version: 1 }), OK]);
    render(<App />);
    await advance(0);
    expect(native.commands()).toEqual([U, S, 'install_svc']);
    await advance(1999);
    expect(native.commands()).toEqual([U, S, 'install_svc']);
    await advance(1);
    expect(native.commands()).toEqual([U, S, 'install_svc', 'start_svc', G, 'stop_svc']);
    await advance(1999);
    expect(native.commands().at(-1)).toBe('stop_svc');
    await advance(1);
    expect(native.commands().slice(-2)).toEqual(['start_svc', G]);
  });

  it('times the wait for synchronisation out at exactly 30 s', async () => {
    scriptReads([NOT_CONNECTED]);
    const { container } = render(<App />);
    await advance(29_999);
    expect(splashOf(container).error).toBeNull();
    await advance(1);
    expect(splashOf(container).error).toBe('Startup failed: Error: Service did not become available');
  });

  it('uses a synchronisation that arrives while the state read is on its way', async () => {
    const read = deferred<IpcState>();
    native.on(G, () => read.promise);
    const { container } = render(<App />);
    await advance(0);
    native.emit('ipc:state-synced', ipcState({ authInfo: USER }));
    read.resolve(NOT_CONNECTED);
    await advance(0);
    expect(screenOf(container)).toBe('dashboard');
  });

  it('Retry replaces the subscriptions and starts again from the update check', async () => {
    native.on(S, () => fail('boom'));
    const { container, getByText } = render(<App />);
    await advance(0);
    expect(splashOf(container).error).toBe('Startup failed: boom');
    const firstIds = native.listeners.map((l) => l.eventId);
    expect(firstIds).toHaveLength(6);

    native.on(S, () => 'running');
    fireEvent.click(getByText('Retry'));
    await advance(0);
    expect(native.commands()).toEqual([U, S, U, S, G]);
    expect(native.listeners).toHaveLength(6);
    expect(native.listeners.some((l) => firstIds.includes(l.eventId))).toBe(false);
    expect(native.callbackCount).toBe(6);
    const unlistened = native.calls.filter((c) => c.cmd === 'plugin:event|unlisten').map((c) => c.args.eventId);
    expect(unlistened.sort()).toEqual([...firstIds].sort());
    expect(screenOf(container)).toBe('login');
  });

  it('a subscription that resolves after its run was cleaned up is unsubscribed at once', async () => {
    native.holdListens = true;
    const { unmount } = render(<App />);
    await advance(0);
    unmount();
    for (let i = 0; i < 4; i++) {
      native.releaseListens();
      await advance(0);
    }
    expect(native.listeners).toEqual([]);
    expect(native.callbackCount).toBe(0);
    // The cleaned-up run went no further than its third subscription.
    expect(native.calls.filter((c) => c.cmd === 'plugin:event|listen')).toHaveLength(3);
    expect(native.commands()).toEqual([]);
  });

  it('in strict mode the discarded first run leaves no listener and sends no command', async () => {
    const { container } = render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await advance(0);
    expect(native.listeners).toHaveLength(6);
    expect(native.callbackCount).toBe(6);
    expect(native.commands()).toEqual([U, S, G]);
    expect(screenOf(container)).toBe('login');
  });
});

describe('events while a screen is shown', () => {
  async function started(state: IpcState = OK) {
    scriptReads([state]);
    const r = render(<App />);
    await advance(0);
    return r;
  }

  it('disconnect brings the splash at Connecting… without Retry; the next sync picks a screen', async () => {
    const { container } = await started();
    expect(screenOf(container)).toBe('login');
    await act(async () => native.emit('ipc:disconnected', null));
    expect(splashOf(container)).toEqual({ label: 'Connecting\u2026', width: '70%', red: false, error: null, retry: false });
    await act(async () => native.emit('ipc:state-synced', ipcState({ authInfo: USER, session: session() })));
    expect(screenOf(container)).toBe('session');
  });

  it('auth events move between login, dashboard and session view', async () => {
    const { container } = await started();
    await act(async () => native.emit('ipc:auth-info', USER));
    expect(screenOf(container)).toBe('dashboard');
    await act(async () => native.emit('ipc:session', session()));
    expect(screenOf(container)).toBe('session');
    await act(async () => native.emit('ipc:session', session({ state: 'End' })));
    expect(screenOf(container)).toBe('dashboard');
    await act(async () => native.emit('ipc:auth-logged-out', null));
    expect(screenOf(container)).toBe('login');
  });

  it('applies every one of several events handled between two renders', async () => {
    const { container } = await started();
    await act(async () => {
      native.emit('ipc:auth-info', USER);
      native.emit('ipc:conn-status', false);
      native.emit('ipc:session', session({ name: 'Physics' }));
    });
    expect(screenOf(container)).toBe('session');
    expect(container.querySelector('.session-title')!.textContent).toBe('Physics');
    expect(container.querySelector('.status-dot')!.className).toBe('status-dot offline');
    expect(container.querySelector('.details-panel')!.textContent).toContain('jdoe');
  });

  describe('the submission form across a loss of the service', () => {
    const FORM = 'https://forms.test/f';
    const RUNNING = ipcState({ authInfo: USER, session: session({ formUrl: FORM }) });
    const webviewCommands = () => native.commands().filter((c) => c.startsWith('plugin:webview|'));

    // The session view with its form shown, then the service goes away.
    async function formShownThenDisconnected() {
      for (const cmd of ['create_webview', 'set_webview_size', 'set_webview_focus', 'webview_close']) {
        native.on(`plugin:webview|${cmd}`, () => null);
      }
      const r = await started(RUNNING);
      const submit = [...r.container.querySelectorAll('button')].find((b) => b.textContent === 'Submit')!;
      await act(async () => fireEvent.click(submit));
      await act(async () => native.emit('ipc:disconnected', null));
      expect(screenOf(r.container)).toBe('splash');
      return r;
    }

    it.each([
      {
        name: 'the same session comes back: the same form, shown again',
        synced: RUNNING,
        screen: 'session',
        commands: ['plugin:webview|set_webview_size', 'plugin:webview|set_webview_focus'],
      },
      { name: 'signed out meanwhile: closed', synced: ipcState(), screen: 'login', commands: ['plugin:webview|webview_close'] },
      {
        name: 'the session ended meanwhile: closed',
        synced: ipcState({ authInfo: USER, session: session({ formUrl: FORM, state: 'End' }) }),
        screen: 'dashboard',
        commands: ['plugin:webview|webview_close'],
      },
      {
        name: 'another session meanwhile: closed',
        synced: ipcState({ authInfo: USER, session: session({ id: 'sess-43', formUrl: FORM }) }),
        screen: 'session',
        commands: ['plugin:webview|webview_close'],
      },
    ])('$name', async ({ synced, screen, commands }) => {
      const { container } = await formShownThenDisconnected();
      expect(webviewCommands()).toEqual([
        'plugin:webview|create_webview',
        'plugin:webview|set_webview_focus',
        'plugin:webview|set_webview_size', // hidden behind the splash, not closed
      ]);
      native.calls = [];
      await act(async () => native.emit('ipc:state-synced', synced));
      expect(screenOf(container)).toBe(screen);
      expect(webviewCommands()).toEqual(commands);
    });

    it('signing out from the session view closes it', async () => {
      const { container } = await formShownThenDisconnected();
      await act(async () => native.emit('ipc:state-synced', RUNNING));
      native.calls = [];
      await act(async () => native.emit('ipc:auth-logged-out', null));
      expect(screenOf(container)).toBe('login');
      expect(webviewCommands()).toEqual(['plugin:webview|set_webview_size', 'plugin:webview|webview_close']);
    });
  });

  it('after a failed start-up a disconnect keeps the error and Retry', async () => {
    native.on(S, () => fail('boom'));
    const { container } = render(<App />);
    await advance(0);
    await act(async () => native.emit('ipc:disconnected', null));
    expect(splashOf(container)).toEqual(failed('40%', 'Startup failed: boom'));
  });
});

describe('periodic update check', () => {
  it('first checks 5 minutes after start-up and skips ticks while a check runs', async () => {
    const { container } = render(<App />);
    await advance(0);
    const checks = () => native.commands().filter((c) => c === U).length;
    expect(checks()).toBe(1);
    const slow = deferred<null>();
    native.on(U, () => slow.promise);
    await advance(299_999);
    expect(checks()).toBe(1);
    await advance(1);
    expect(checks()).toBe(2);
    await advance(300_000); // still busy: no new check
    expect(checks()).toBe(2);
    slow.resolve(null);
    native.on(U, () => fail('offline'));
    await advance(300_000);
    expect(checks()).toBe(3);
    expect(screenOf(container)).toBe('login'); // failures never show
  });

  it('an update found later shows the download on the splash; a failed install returns to the screen', async () => {
    const { container } = render(<App />);
    await advance(0);
    const download = deferred<null>();
    native.on(U, () => UPDATE);
    native.on(D, () => download.promise);
    await advance(300_000);
    expect(splashOf(container)).toEqual({ label: 'Downloading update\u2026', width: '20%', red: false, error: null, retry: false });
    expect(native.commands().slice(-2)).toEqual([U, D]);
    download.reject('install failed');
    await advance(0);
    expect(screenOf(container)).toBe('login');
  });

  describe('no update is installed while a session runs', () => {
    const RUNNING = ipcState({ authInfo: USER, session: session() });
    const ENDED = session({ state: 'End' });
    const checks = () => native.commands().filter((c) => c === U).length;

    it.each([
      { name: 'the session view shows', meanwhile: async () => {}, end: () => native.emit('ipc:session', ENDED) },
      {
        name: 'the splash covers the session view while the service is away',
        meanwhile: () => act(async () => native.emit('ipc:disconnected', null)),
        end: () => native.emit('ipc:state-synced', ipcState({ authInfo: USER, session: ENDED })),
      },
    ])('$name: ticks do nothing; the first tick after the session installs', async ({ meanwhile, end }) => {
      scriptReads([RUNNING]);
      const { container } = render(<App />);
      await advance(0);
      await meanwhile();
      native.on(U, () => UPDATE);
      native.on(D, () => deferred<null>().promise);
      await advance(900_000);
      expect(checks()).toBe(1); // the start-up check only
      await act(async () => end());
      expect(screenOf(container)).toBe('dashboard');
      await advance(300_000);
      expect(native.commands().slice(-2)).toEqual([U, D]);
      expect(splashOf(container).label).toBe('Downloading update…');
    });

    it('an update found by a check that was out as the session began waits for a later tick', async () => {
      const { container } = render(<App />);
      await advance(0);
      await act(async () => native.emit('ipc:auth-info', USER));
      const slow = deferred<typeof UPDATE>();
      native.on(U, () => slow.promise);
      await advance(300_000);
      expect(checks()).toBe(2);
      await act(async () => native.emit('ipc:session', session()));
      slow.resolve(UPDATE);
      await advance(0);
      expect(screenOf(container)).toBe('session');
      expect(native.commands()).not.toContain(D);
    });
  });

  it('the test program may shorten the period', async () => {
    Object.defineProperty(window, '__ZORUI_UPDATE_CHECK_PERIOD_MS__', { value: 1500, configurable: true });
    try {
      render(<App />);
      await advance(0);
      await advance(1499);
      expect(native.commands().filter((c) => c === U).length).toBe(1);
      await advance(1);
      expect(native.commands().filter((c) => c === U).length).toBe(2);
    } finally {
      delete (window as { __ZORUI_UPDATE_CHECK_PERIOD_MS__?: number }).__ZORUI_UPDATE_CHECK_PERIOD_MS__;
    }
  });

  it('stops with the run that started it', async () => {
    const { unmount } = render(<App />);
    await advance(0);
    unmount();
    await advance(600_000);
    expect(native.commands()).toEqual([U, S, G]);
  });
});

describe('splash version line', () => {
  it('shows the application version, and nothing when the request fails', async () => {
    native.on(S, () => new Promise(() => undefined));
    const first = render(<App />);
    await advance(0);
    expect(first.container.querySelector('.splash-version')!.textContent).toBe('v0.5.2');
    first.unmount();

    native.on('plugin:app|version', () => fail('nope'));
    const second = render(<App />);
    await advance(0);
    expect(second.container.querySelector('.splash-version')).toBeNull();
    expect(second.container.querySelector('.splash-brand')!.textContent).toBe('Velquor');
  });
});
