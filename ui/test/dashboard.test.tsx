import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Dashboard } from '../src/components/Dashboard';
import type { AuthInfo, IpcState } from '../src/ipc/wire';
import { deferred, FakeNative, fail } from './fakeNative';
import { ipcState, session, USER } from './fixtures';
import { isolates, reversing } from './isolation';

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative().install();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__ZORUI__;
});

const show = (state: Partial<IpcState> = {}) => render(<Dashboard ipc={ipcState({ authInfo: USER, ...state })} />);
const text = (root: Element, sel: string) => Array.from(root.querySelectorAll(sel)).map((e) => e.textContent);

describe('system checks', () => {
  it.each([
    {
      name: 'all good',
      version: 66048,
      conn: true,
      card: 'card-sys-check',
      lines: ['Up to date (v1.2.0)', 'Connected'],
      h5: [null, null],
      issues: false,
    },
    {
      name: 'newer service version',
      version: 66049,
      conn: true,
      card: 'card-sys-check issue',
      lines: ['An update is available. Please update as soon as possible.', 'Connected'],
      h5: ['issue', null],
      issues: true,
    },
    {
      name: 'server disconnected',
      version: 66048,
      conn: false,
      card: 'card-sys-check issue',
      lines: ['Up to date (v1.2.0)', 'Disconnected\u2014check your internet connection'],
      h5: [null, 'issue'],
      issues: true,
    },
  ])('$name', ({ version, conn, card, lines, h5, issues }) => {
    const { container } = show({ version, connStatus: conn });
    const box = container.querySelector('.card-sys-check')!;
    expect(box.className).toBe(card);
    expect(text(box, 'h5')).toEqual([' Sensor', ' Server']);
    expect(Array.from(box.querySelectorAll('h5')).map((h) => h.getAttribute('class'))).toEqual(h5);
    expect(text(box, ':scope > p').slice(0, 2)).toEqual(lines);
    expect(box.textContent!.includes('There are unresolved issues')).toBe(issues);
    expect(box.querySelectorAll('svg.lucide-circle-x').length).toBe(h5.filter(Boolean).length);
  });
});

describe('user column', () => {
  const user = (meta: AuthInfo['meta']): AuthInfo => ({ userId: 'u', username: 'jdoe', meta });
  it.each([
    { meta: null, name: 'jdoe', school: 'Unknown' },
    { meta: { email: null, school: null, firstName: 'Jane', lastName: null }, name: 'jdoe', school: 'Unknown' },
    { meta: { email: null, school: '', firstName: 'Jane', lastName: '' }, name: 'jdoe', school: '' },
    { meta: { email: null, school: 'North', firstName: 'Jane', lastName: 'Doe' }, name: 'Jane Doe', school: 'North' },
  ])('name $name, school $school', ({ meta, name, school }) => {
    const { container } = show({ authInfo: user(meta) });
    expect(container.querySelector('.hdr-welcome > h3')!.textContent).toBe(name);
    expect(text(container, '.content > h3.callout')).toEqual(['School', 'Username']);
    expect(text(container, '.content > p').slice(2, 4)).toEqual([school, 'jdoe']);
  });

  it('no user: empty name and no user block', () => {
    const { container } = render(<Dashboard ipc={ipcState()} />);
    expect(container.querySelector('.hdr-welcome > h3')!.textContent).toBe('');
    expect(container.querySelector('.content > h3.callout')).toBeNull();
  });

  it('shows the date and a ticking 12-hour clock', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 11, 14, 19, 5, 9));
    const { container } = show();
    expect(container.querySelector('.date')!.textContent).toBe('Mon Dec 14 2026');
    expect(container.querySelector('.time')!.textContent).toMatch(/^7:05:09\sPM$/);
    act(() => vi.advanceTimersByTime(1000));
    expect(container.querySelector('.time')!.textContent!.startsWith('7:05:10')).toBe(true);
  });
});

describe('session column', () => {
  it('placeholder without a session', () => {
    const { container } = show();
    const ph = container.querySelector('.container-session > .placeholder')!;
    expect(ph.querySelector('svg.lucide-book-open')).not.toBeNull();
    expect(text(ph, 'h2')).toEqual(['No Upcoming Test']);
    expect(text(ph, 'p')).toEqual(['Contact your teacher/test manager if you believe this to be in error.']);
  });

  it.each([
    {
      name: 'idle, both times',
      s: { state: 'Idle' as const, scheduledStartTime: 1_800_000_000_000, scheduledEndTime: 1_800_003_600_000 },
      lines: ['Start: 1/15/2027, 8:00:00 AM', 'End: 1/15/2027, 9:00:00 AM'],
    },
    { name: 'ended, only start', s: { state: 'End' as const, scheduledStartTime: 1_800_000_000_000 }, lines: ['Start: 1/15/2027, 8:00:00 AM'] },
    { name: 'no times', s: {}, lines: ['No scheduled timings'] },
  ])('upcoming session card: $name', ({ s, lines }) => {
    const sess = session(s);
    const { container } = show({ session: sess });
    const info = container.querySelector('.container-session > .session-info')!;
    expect(text(info, 'h3.callout')).toEqual(['Upcoming Test']);
    expect(text(info, 'h2')).toEqual(['Algebra Final']);
    expect(text(info, '.timing > h4.callout')).toEqual(['Test Timing Window']);
    // The test environment runs in UTC with the en-US locale (vite.config.ts).
    expect(text(info, '.timing > p')).toEqual(lines);
    expect(info.querySelector('small')!.textContent).toBe('Session ID: sess-42');
    expect(info.querySelector('small > code')!.textContent).toBe('sess-42');
  });

  it('puts each service text in an isolate of its own, apart from the app text around it', () => {
    const r = reversing;
    const user: AuthInfo = {
      userId: 'u-1',
      username: r('jdoe'),
      meta: { email: r('jdoe@example.test'), school: r('North High'), firstName: r('Jane'), lastName: r('Doe') },
    };
    const { container } = show({ authInfo: user, session: session({ name: r('Algebra Final'), id: r('sess-42'), state: 'Idle' }) });
    expect(new Set(isolates(container))).toEqual(
      new Set([r('Jane'), r('Doe'), r('North High'), r('jdoe'), r('Algebra Final'), r('sess-42')]),
    );
  });

  it('renders service texts as text, never as markup', () => {
    const { container } = show({ session: session({ name: '<img src=x onerror=alert(1)>', state: 'Idle' }) });
    expect(container.querySelector('.session-info img')).toBeNull();
    expect(container.querySelector('.session-info h2')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('sign-out dialog', () => {
  const open = (r: ReturnType<typeof show>) => fireEvent.click(r.container.querySelector('.btn-sign-out')!);
  const buttons = (r: ReturnType<typeof show>) =>
    Array.from(r.container.querySelectorAll<HTMLButtonElement>('.dialog-actions > button'));

  it('opens, closes on Cancel and on the overlay, not on a click inside', () => {
    const r = show();
    expect(r.container.querySelector('.btn-sign-out svg.lucide-log-out')).not.toBeNull();
    open(r);
    expect(text(r.container, '.dialog > h3')).toEqual(['Log Out']);
    expect(text(r.container, '.dialog > p')).toEqual([
      "You will be logged out of Velquor and won't be able to participate in tests till you log back in.",
    ]);
    fireEvent.click(r.container.querySelector('.dialog')!);
    expect(r.container.querySelector('.dialog')).not.toBeNull();
    fireEvent.click(r.container.querySelector('.dialog-overlay')!);
    expect(r.container.querySelector('.dialog')).toBeNull();
    open(r);
    fireEvent.click(buttons(r)[0]!);
    expect(r.container.querySelector('.dialog')).toBeNull();
    expect(native.calls).toEqual([]);
  });

  it('while signing out both buttons are disabled and the overlay holds; then the dialog closes', async () => {
    const call = deferred<null>();
    native.on('zmq_sign_out', () => call.promise);
    const r = show();
    open(r);
    fireEvent.click(buttons(r)[1]!);
    expect(native.calls).toEqual([{ cmd: 'zmq_sign_out', args: {} }]);
    expect(buttons(r).map((b) => [b.textContent, b.disabled])).toEqual([
      ['Cancel', true],
      ['Logging out\u2026', true],
    ]);
    fireEvent.click(r.container.querySelector('.dialog-overlay')!);
    expect(r.container.querySelector('.dialog')).not.toBeNull();
    await act(async () => call.resolve(null));
    expect(r.container.querySelector('.dialog')).toBeNull();
    expect(r.container.querySelector('.hdr-welcome')).not.toBeNull();
  });

  it('a failed sign-out logs one line and closes the dialog', async () => {
    native.on('zmq_sign_out', () => fail('Sign out failed with status: 2'));
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const r = show();
    open(r);
    await act(async () => fireEvent.click(buttons(r)[1]!));
    expect(log).toHaveBeenCalledWith('Sign out failed:', 'Sign out failed with status: 2');
    expect(r.container.querySelector('.dialog')).toBeNull();
    expect(text(r.container, '.hdr-welcome > h3')).toEqual(['Jane Doe']);
  });
});

describe('sign-out, by keyboard and assistive technology', () => {
  const signOutButton = () => screen.getByRole('button', { name: 'Log Out' });
  const dialog = () => screen.queryByRole('dialog', { name: 'Log Out' });
  const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });

  it('the icon button is named; the dialog is a modal dialog that takes the focus', () => {
    show();
    const opener = signOutButton();
    expect(opener.classList.contains('btn-sign-out')).toBe(true);
    opener.focus();
    fireEvent.click(opener);
    expect(dialog()!.getAttribute('aria-modal')).toBe('true');
    expect(dialog()!.contains(document.activeElement)).toBe(true);
  });

  it.each([
    { how: 'Cancel', close: () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })) },
    { how: 'Escape', close: escape },
    { how: 'the overlay', close: () => fireEvent.click(document.querySelector('.dialog-overlay')!) },
  ])('closed by $how, it gives the focus back to the sign-out button and signs nothing out', ({ close }) => {
    show();
    const opener = signOutButton();
    fireEvent.click(opener);
    close();
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(native.calls).toEqual([]);
  });

  describe('the focus stays inside the open dialog', () => {
    const tab = (shiftKey: boolean, key = 'Tab') =>
      fireEvent.keyDown(document.activeElement ?? document.body, { key, code: 'Tab', shiftKey });
    const focused = () => document.activeElement?.textContent ?? null;

    it.each([
      { keys: 'Tab', shiftKey: false, from: 'Cancel', path: ['Log Out', 'Cancel', 'Log Out'] },
      { keys: 'Shift+Tab', shiftKey: true, from: 'Cancel', path: ['Log Out', 'Cancel', 'Log Out'] },
      { keys: 'Tab', shiftKey: false, from: 'outside', path: ['Cancel', 'Log Out', 'Cancel'] },
      { keys: 'Shift+Tab', shiftKey: true, from: 'outside', path: ['Log Out', 'Cancel', 'Log Out'] },
      // What WebKitGTK sends for Shift+Tab.
      { keys: 'Shift+Tab', shiftKey: true, key: 'Unidentified', from: 'Cancel', path: ['Log Out', 'Cancel', 'Log Out'] },
    ])('$keys three times from $from', ({ shiftKey, key, from, path }) => {
      show();
      fireEvent.click(signOutButton());
      if (from === 'outside') (document.activeElement as HTMLElement).blur();
      const seen: (string | null)[] = [];
      for (let i = 0; i < 3; i += 1) {
        tab(shiftKey, key);
        seen.push(focused());
      }
      expect(seen).toEqual(path);
      expect(dialog()).not.toBeNull();
    });

    it('while signing out, with both buttons disabled, Tab goes nowhere', () => {
      native.on('zmq_sign_out', () => deferred<null>().promise);
      show();
      fireEvent.click(signOutButton());
      fireEvent.click(within(dialog()!).getByRole('button', { name: 'Log Out' }));
      expect(tab(false)).toBe(false); // its default action cancelled
      expect(signOutButton()).not.toBe(document.activeElement);
    });
  });

  it('Escape while signing out changes nothing', async () => {
    const call = deferred<null>();
    native.on('zmq_sign_out', () => call.promise);
    show();
    const opener = signOutButton();
    fireEvent.click(opener);
    fireEvent.click(within(dialog()!).getByRole('button', { name: 'Log Out' }));
    escape();
    expect(dialog()).not.toBeNull();
    expect(native.commands()).toEqual(['zmq_sign_out']);
    await act(async () => call.resolve(null));
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
