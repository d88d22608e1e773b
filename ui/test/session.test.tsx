import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  buildTabs,
  DetailsPanel,
  formatBytes,
  formatDateTime,
  formatRemaining,
  SessionView,
} from '../src/components/SessionView';
import type { AuthInfo, Session } from '../src/ipc/wire';
import { destroySubmissionForm } from '../src/submissionForm';
import { deferred, FakeNative, fail } from './fakeNative';
import { session, USER } from './fixtures';
import { isolates, reversing } from './isolation';

let native: FakeNative;
let created: Blob[];
beforeEach(() => {
  native = new FakeNative().install();
  for (const cmd of ['create_webview', 'set_webview_size', 'set_webview_focus', 'webview_close']) {
    native.on(`plugin:webview|${cmd}`, () => null);
  }
  created = [];
  URL.createObjectURL = vi.fn((b: Blob) => {
    created.push(b);
    return `blob:zorui://localhost/${created.length}`;
  });
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  cleanup();
  destroySubmissionForm(); // a form view parked by a test's session view
  vi.useRealTimers();
  delete window.__ZORUI__;
});

const text = (root: Element, sel: string) => Array.from(root.querySelectorAll(sel)).map((e) => e.textContent);
const att = (name: string, size = 1000, url = `https://docs.test/${name}`) => ({ name, size, url });

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.0 GB'],
    [4294967295, '4.0 GB'],
  ])('%d -> %s', (n, s) => expect(formatBytes(n)).toBe(s));
});

describe('formatRemaining', () => {
  const now = 1_800_000_000_000;
  it.each([
    [3725_000, '01:02:05'],
    [59_000, '00:59'],
    [59_999, '00:59'],
    [3600_000, '01:00:00'],
    [100 * 3600_000, '100:00:00'],
    [999, null],
    [0, null],
    [-5000, null],
  ])('%d ms left -> %s', (left, s) => expect(formatRemaining(now + left, now)).toBe(s));
});

describe('formatDateTime', () => {
  it('is none for an absent time and the medium/short form otherwise', () => {
    expect(formatDateTime(null)).toBeNull();
    expect(formatDateTime(0)).toBeNull();
    // The test environment runs in UTC with the en-US locale (vite.config.ts).
    expect(formatDateTime(Date.UTC(2026, 11, 14, 15, 7))).toBe('Dec 14, 2026, 3:07 PM');
    expect(formatDateTime(Date.UTC(2027, 0, 5, 0, 0))).toBe('Jan 5, 2027, 12:00 AM');
  });
});

describe('buildTabs', () => {
  it.each([
    { s: {}, labels: ['Details'] },
    { s: { formUrl: '' }, labels: ['Details'] },
    {
      s: { attachments: [att('a.pdf'), att('b.docx')], formUrl: 'https://forms.test/f' },
      labels: ['Details', 'a.pdf', 'b.docx', 'Submit'],
    },
  ])('$labels', ({ s, labels }) => {
    const tabs = buildTabs(session(s));
    expect(tabs.map((t) => t.label)).toEqual(labels);
    expect(tabs.map((t) => t.attachmentIndex)).toEqual(
      labels.map((l, i) => (l === 'Details' || l === 'Submit' ? -1 : i - 1)),
    );
  });
});

describe('DetailsPanel', () => {
  const items = (c: Element, section: string) => {
    const s = Array.from(c.querySelectorAll('.details-section')).find(
      (x) => x.querySelector('.details-section-title')!.textContent === section,
    );
    return s ? Array.from(s.querySelectorAll('.details-item')).map((i) => [i.children[0]!.textContent, i.children[1]!.textContent]) : null;
  };

  it.each([
    { state: 'Running' as const, cls: 'state-badge state-running' },
    { state: 'End' as const, cls: 'state-badge state-ended' },
    { state: 'Idle' as const, cls: 'state-badge state-idle' },
  ])('badge for $state', ({ state, cls }) => {
    const { container } = render(<DetailsPanel session={session({ state })} authInfo={null} />);
    const badge = container.querySelector('.state-badge')!;
    expect([badge.className, badge.textContent]).toEqual([cls, state]);
    expect(container.querySelector('.details-session-id')!.textContent).toBe('Session ID: sess-42');
    expect(container.querySelector('.details-exam-name')!.textContent).toBe('Algebra Final');
  });

  it('lists only the present times, in order', () => {
    const none = render(<DetailsPanel session={session()} authInfo={null} />);
    expect(items(none.container, 'Schedule')).toBeNull();
    cleanup();
    const t = 1_800_000_000_000;
    const { container } = render(
      <DetailsPanel session={session({ scheduledEndTime: t, startTime: t + 1, endTime: null })} authInfo={null} />,
    );
    expect(items(container, 'Schedule')).toEqual([
      ['Scheduled End', 'Jan 15, 2027, 8:00 AM'],
      ['Actual Start', 'Jan 15, 2027, 8:00 AM'],
    ]);
  });

  it.each([
    { name: 'full user', user: USER, rows: [['Name', 'Jane Doe'], ['Username', 'jdoe'], ['Email', 'jdoe@example.test'], ['School', 'North High']] },
    {
      name: 'empty email, absent school, no last name',
      user: { userId: 'u', username: 'jdoe', meta: { email: '', school: null, firstName: 'Jane', lastName: null } } as AuthInfo,
      rows: [['Name', 'jdoe'], ['Username', 'jdoe']],
    },
    { name: 'no meta', user: { userId: 'u', username: 'jdoe', meta: null } as AuthInfo, rows: [['Name', 'jdoe'], ['Username', 'jdoe']] },
  ])('student section: $name', ({ user, rows }) => {
    const { container } = render(<DetailsPanel session={session()} authInfo={user} />);
    expect(items(container, 'Student')).toEqual(rows);
  });

  it('no student section without a user; attachments with their sizes', () => {
    const { container } = render(
      <DetailsPanel session={session({ attachments: [att('a.pdf', 1280), att('b.pdf', 0)] })} authInfo={null} />,
    );
    expect(items(container, 'Student')).toBeNull();
    expect(text(container, '.details-attachment-name')).toEqual(['a.pdf', 'b.pdf']);
    expect(text(container, '.details-attachment-size')).toEqual(['1.3 KB', '0 B']);
  });

  it.each([
    { leftOut: undefined, line: [] },
    { leftOut: 1, line: ['1 more attachment left out'] },
    { leftOut: 524081, line: ['524081 more attachments left out'] },
  ])('attachments the native side left out: $leftOut', ({ leftOut, line }) => {
    const { container } = render(
      <DetailsPanel session={session({ attachments: [att('a.pdf')], attachmentsLeftOut: leftOut })} authInfo={null} />,
    );
    expect(text(container, '.details-attachments-left-out')).toEqual(line);
  });
});

function view(s: Partial<Session>, connStatus = true, authInfo: AuthInfo | null = USER) {
  const r = render(<SessionView session={session(s)} connStatus={connStatus} authInfo={authInfo} />);
  const rerender = (n: Partial<Session>) =>
    r.rerender(<SessionView session={session(n)} connStatus={connStatus} authInfo={authInfo} />);
  const tabs = () => Array.from(r.container.querySelectorAll<HTMLButtonElement>('.sidebar-tab'));
  const active = () => r.container.querySelector('.sidebar-tab-active')!.textContent;
  const layers = () => Array.from(r.container.querySelectorAll('.tab-content')).map((l) => l.classList.contains('active'));
  return { ...r, rerender, tabs, active, layers };
}

describe('SessionView', () => {
  it('shows the sidebar, one layer per tab and the connection row', () => {
    const v = view({ attachments: [att('a.pdf')] }, false);
    expect(v.container.querySelector('.session-title')!.textContent).toBe('Algebra Final');
    expect(v.tabs().map((t) => t.textContent)).toEqual(['Details', 'a.pdf']);
    expect(v.layers()).toEqual([true, false]);
    expect(v.container.querySelector('.status-dot')!.className).toBe('status-dot offline');
    expect(text(v.container, '.status-row > span:last-child')).toEqual(['Disconnected']);
    expect(v.container.querySelector('.countdown-row')).toBeNull();
    expect(v.container.querySelector('.details-attachment-row')).not.toBeNull();
  });

  it('keeps the selected position when tabs change, falling back to Details past the end', () => {
    const form = 'https://forms.test/f';
    const v = view({ attachments: [att('a.pdf')], formUrl: form });
    fireEvent.click(v.tabs()[2]!);
    expect(v.active()).toBe('Submit');
    v.rerender({ attachments: [att('a.pdf')], formUrl: null });
    expect(v.active()).toBe('Details');
    expect(v.layers()).toEqual([true, false]);
    fireEvent.click(v.tabs()[1]!);
    v.rerender({ attachments: [att('new.pdf'), att('a.pdf')] });
    expect(v.active()).toBe('new.pdf');
  });

  it('drives the submission form: create on the form tab, hide elsewhere, keep it hidden on leaving', () => {
    window.innerWidth = 1240;
    window.innerHeight = 800;
    const form = 'https://forms.test/f';
    const v = view({ formUrl: form });
    expect(native.commands()).toEqual([]); // hide with no form view sends nothing
    fireEvent.click(v.tabs()[1]!);
    expect(native.calls.at(-2)).toEqual({
      cmd: 'plugin:webview|create_webview',
      args: { windowLabel: 'main', options: { url: form, x: 240, y: 0, width: 1000, height: 800, label: 'submission-form' } },
    });
    fireEvent.click(v.tabs()[0]!);
    fireEvent.click(v.tabs()[1]!);
    v.unmount();
    // Leaving hides the form view; the App closes it once the session is known to be over.
    expect(native.commands()).toEqual([
      'plugin:webview|create_webview',
      'plugin:webview|set_webview_focus',
      'plugin:webview|set_webview_size',
      'plugin:webview|set_webview_size',
      'plugin:webview|set_webview_focus',
      'plugin:webview|set_webview_size',
    ]);
    const hidden = { label: 'submission-form', value: { Logical: { width: 0, height: 0 } } };
    expect(native.calls[2]!.args).toEqual(hidden);
    expect(native.calls.at(-1)!.args).toEqual(hidden);
  });

  it('choosing the Submit tab by keyboard puts the keyboard focus into the new form view', () => {
    const v = view({ formUrl: 'https://forms.test/f' });
    v.tabs()[1]!.focus();
    fireEvent.keyDown(v.tabs()[1]!, { key: 'Enter' });
    fireEvent.click(v.tabs()[1]!, { detail: 0 }); // what a browser makes of Enter on a button
    expect(native.calls.map((c) => [c.cmd, c.args.label ?? (c.args.options as { label: string }).label])).toEqual([
      ['plugin:webview|create_webview', 'submission-form'],
      ['plugin:webview|set_webview_focus', 'submission-form'],
    ]);
  });

  describe('a form URL that the form view may not open', () => {
    it.each(['http://forms.test/f', 'ftp://forms.test/f', 'forms.test/f'])(
      '%s: the Submit tab says so, and no web view is made',
      (url) => {
        const v = view({ formUrl: url });
        fireEvent.click(v.tabs()[1]!);
        expect(v.active()).toBe('Submit');
        expect(text(v.container, '.tab-content.active > p.error')).toEqual([
          `url not allowed on the configured scope: ${url}`,
        ]);
        expect(native.commands()).toEqual([]);
      },
    );

    it('a form URL that turns to http while shown: the form view hides and the tab says so', () => {
      const v = view({ formUrl: 'https://forms.test/f' });
      fireEvent.click(v.tabs()[1]!);
      native.calls = [];
      v.rerender({ formUrl: 'http://forms.test/f' });
      expect(native.calls).toEqual([
        {
          cmd: 'plugin:webview|set_webview_size',
          args: { label: 'submission-form', value: { Logical: { width: 0, height: 0 } } },
        },
      ]);
      expect(text(v.container, '.tab-content.active > p.error')).toEqual([
        'url not allowed on the configured scope: http://forms.test/f',
      ]);
    });
  });

  describe('a session that follows another while the view stays', () => {
    const A = 'https://forms.test/a';
    const B = 'https://forms.test/b';
    const created = () =>
      native.calls.filter((c) => c.cmd === 'plugin:webview|create_webview').map((c) => (c.args.options as { url: string }).url);

    it.each([
      {
        name: 'another session, Submit selected: the old form view closes and the new form loads',
        next: { id: 'sess-43', formUrl: B },
        commands: ['plugin:webview|webview_close', 'plugin:webview|create_webview', 'plugin:webview|set_webview_focus'],
        urls: [B],
      },
      {
        name: 'another session with the same form URL: its own form view all the same',
        next: { id: 'sess-43', formUrl: A },
        commands: ['plugin:webview|webview_close', 'plugin:webview|create_webview', 'plugin:webview|set_webview_focus'],
        urls: [A],
      },
      {
        name: 'another session without a form: the old form view closes',
        next: { id: 'sess-43', formUrl: null },
        commands: ['plugin:webview|webview_close'],
        urls: [],
      },
      {
        name: 'the same session with its form URL signed afresh: the open form stays',
        next: { formUrl: `${A}?sig=2` },
        commands: ['plugin:webview|set_webview_size', 'plugin:webview|set_webview_focus'],
        urls: [],
      },
    ])('$name', ({ next, commands, urls }) => {
      const v = view({ formUrl: A });
      fireEvent.click(v.tabs()[1]!);
      native.calls = [];
      v.rerender(next);
      expect(native.commands()).toEqual(commands);
      expect(created()).toEqual(urls);
    });

    it('with another tab selected, the old form view closes and the new form loads when Submit is chosen', () => {
      const v = view({ attachments: [att('a.pdf')], formUrl: A });
      fireEvent.click(v.tabs()[2]!);
      fireEvent.click(v.tabs()[1]!);
      native.calls = [];
      v.rerender({ id: 'sess-43', attachments: [att('a.pdf')], formUrl: B });
      expect(native.commands()).toEqual(['plugin:webview|webview_close']);
      fireEvent.click(v.tabs()[2]!);
      expect(created()).toEqual([B]);
    });
  });

  it('the sidebar is a tab list that says which tab is selected', () => {
    const v = view({ attachments: [att('a.pdf')], formUrl: 'https://forms.test/f' });
    const selected = () => screen.getAllByRole('tab').map((t) => [t.textContent, t.getAttribute('aria-selected')]);
    expect(screen.getByRole('tablist').contains(v.tabs()[0]!)).toBe(true);
    expect(selected()).toEqual([
      ['Details', 'true'],
      ['a.pdf', 'false'],
      ['Submit', 'false'],
    ]);
    fireEvent.click(screen.getByRole('tab', { name: 'Submit' }));
    expect(selected()).toEqual([
      ['Details', 'false'],
      ['a.pdf', 'false'],
      ['Submit', 'true'],
    ]);
  });

  describe('a session view that comes back', () => {
    const form = 'https://forms.test/f';
    // A session view with its form shown (or the details, `onForm` false) goes away.
    function leave(onForm: boolean) {
      window.innerWidth = 1240;
      window.innerHeight = 800;
      const v = view({ formUrl: form });
      fireEvent.click(v.tabs()[1]!);
      if (!onForm) fireEvent.click(v.tabs()[0]!);
      v.unmount();
      native.calls = [];
    }

    it.each([
      {
        name: 'same session and form, form shown: the same form view, shown and focused',
        onForm: true,
        back: { formUrl: form },
        active: 'Submit',
        commands: ['plugin:webview|set_webview_size', 'plugin:webview|set_webview_focus'],
      },
      {
        name: 'same session and form, details shown: the form view stays hidden',
        onForm: false,
        back: { formUrl: form },
        active: 'Details',
        commands: ['plugin:webview|set_webview_size'],
      },
      {
        name: 'another session: the old form view closes',
        onForm: true,
        back: { id: 'sess-43', formUrl: form },
        active: 'Details',
        commands: ['plugin:webview|webview_close'],
      },
      {
        name: 'the same session with its form URL signed afresh: the same form view, shown again',
        onForm: true,
        back: { formUrl: 'https://forms.test/f?sig=2' },
        active: 'Submit',
        commands: ['plugin:webview|set_webview_size', 'plugin:webview|set_webview_focus'],
      },
      {
        name: 'no form any more: the old form view closes',
        onForm: true,
        back: { formUrl: null },
        active: 'Details',
        commands: ['plugin:webview|webview_close'],
      },
    ])('$name', ({ onForm, back, active, commands }) => {
      leave(onForm);
      const v = view(back);
      expect(v.active()).toBe(active);
      expect(native.commands()).toEqual(commands);
      if (commands[0] === 'plugin:webview|set_webview_size' && active === 'Submit') {
        expect(native.calls[0]!.args).toEqual({ label: 'submission-form', value: { Logical: { width: 1000, height: 800 } } });
      }
    });

    it('a closed form view is opened afresh on the new session form', () => {
      leave(true);
      const v = view({ id: 'sess-43', formUrl: 'https://forms.test/g' });
      fireEvent.click(v.tabs()[1]!);
      expect(native.commands()).toEqual([
        'plugin:webview|webview_close',
        'plugin:webview|create_webview',
        'plugin:webview|set_webview_focus',
      ]);
      expect((native.calls[1]!.args.options as { url: string }).url).toBe('https://forms.test/g');
    });
  });

  it.each([
    { left: 3725_000, text: '01:02:05', urgent: false },
    { left: 301_000, text: '05:01', urgent: false },
    { left: 300_000, text: '05:00', urgent: true },
    { left: 500, text: "Time's up", urgent: true },
    { left: -60_000, text: "Time's up", urgent: true },
  ])('countdown with $left ms left', ({ left, text: t, urgent }) => {
    vi.useFakeTimers();
    const now = 1_800_000_000_000;
    vi.setSystemTime(now);
    const v = view({ scheduledEndTime: now + left });
    const row = v.container.querySelector('.countdown-row')!;
    expect(row.querySelector('.countdown-label')!.textContent).toBe('Time Left');
    expect(row.querySelector('.countdown-value')!.textContent).toBe(t);
    expect(row.classList.contains('countdown-urgent')).toBe(urgent);
  });

  it('the countdown ticks every second and becomes urgent at 300 s', () => {
    vi.useFakeTimers();
    const now = 1_800_000_000_000;
    vi.setSystemTime(now);
    const v = view({ scheduledEndTime: now + 302_000 });
    const value = () => v.container.querySelector('.countdown-value')!.textContent;
    const urgent = () => v.container.querySelector('.countdown-row')!.classList.contains('countdown-urgent');
    expect([value(), urgent()]).toEqual(['05:02', false]);
    act(() => vi.advanceTimersByTime(2000));
    expect([value(), urgent()]).toEqual(['05:00', true]);
  });
});

describe('PdfViewer in the session view', () => {
  function servePdf(status: number, body: number[] | 'fail') {
    native.on('plugin:http|fetch', () => 1);
    native.on('plugin:http|fetch_send', () => ({ status, statusText: '', url: '', headers: [], rid: 2 }));
    let sent = false;
    native.on('plugin:http|fetch_read_body', () => {
      if (body === 'fail') fail('stream error');
      if (sent) return null;
      sent = true;
      return btoa(String.fromCharCode(...body));
    });
    native.on('plugin:http|fetch_cancel_body', () => null);
  }
  const fetches = () => native.commands().filter((c) => c === 'plugin:http|fetch').length;

  it('fetches lazily, once, and embeds the document without its toolbar', async () => {
    servePdf(200, [0x25, 0x50, 0x44, 0x46]);
    const v = view({ attachments: [att('a.pdf'), att('b.pdf')] });
    expect(fetches()).toBe(0);
    await act(async () => fireEvent.click(v.tabs()[1]!));
    const embed = v.container.querySelector<HTMLEmbedElement>('.tab-content.active .pdf-embed-container > embed.pdf-embed')!;
    expect(embed.getAttribute('type')).toBe('application/pdf');
    expect(embed.getAttribute('src')).toBe('blob:zorui://localhost/1#toolbar=0');
    expect(created[0]!.type).toBe('application/pdf');
    expect(created[0]!.size).toBe(4);
    expect(native.calls.find((c) => c.cmd === 'plugin:http|fetch')!.args).toEqual({
      clientConfig: { method: 'GET', url: 'https://docs.test/a.pdf', headers: [], data: null },
    });

    await act(async () => fireEvent.click(v.tabs()[0]!));
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(fetches()).toBe(1);
    v.unmount();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:zorui://localhost/1');
  });

  it('shows Loading PDF... until the bytes arrive', async () => {
    const send = deferred<unknown>();
    native.on('plugin:http|fetch', () => 1);
    native.on('plugin:http|fetch_send', () => send.promise);
    const v = view({ attachments: [att('a.pdf')] });
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(text(v.container, '.pdf-embed-container > p.muted')).toEqual(['Loading PDF...']);
  });

  it.each([
    { name: '404', status: 404, body: [] as number[] | 'fail', message: 'Failed to load PDF: Error: PDF fetch failed (404)' },
    { name: 'a read failure', status: 200, body: 'fail' as const, message: 'Failed to load PDF: stream error' },
  ])('$name shows the failure and never fetches again', async ({ status, body, message }) => {
    servePdf(status, body);
    const v = view({ attachments: [att('a.pdf')] });
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(text(v.container, '.tab-content.active > p.error')).toEqual([message]);
    await act(async () => fireEvent.click(v.tabs()[0]!));
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(fetches()).toBe(1);
    expect(text(v.container, '.tab-content.active > p.error')).toEqual([message]);
  });

  it('a 204 shows an empty document', async () => {
    servePdf(204, []);
    const v = view({ attachments: [att('a.pdf')] });
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(created[0]!.size).toBe(0);
    expect(v.container.querySelector('embed.pdf-embed')).not.toBeNull();
  });

  it('an http URL is refused by the plug-in and its text shown unchanged', async () => {
    native.on('plugin:http|fetch', () => fail('url not allowed on the configured scope: http://docs.test/a.pdf'));
    const v = view({ attachments: [att('a.pdf', 10, 'http://docs.test/a.pdf')] });
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(text(v.container, 'p.error')).toEqual([
      'Failed to load PDF: url not allowed on the configured scope: http://docs.test/a.pdf',
    ]);
  });

  it('a result arriving after the view has gone shows nothing and makes no object URL', async () => {
    const send = deferred<unknown>();
    native.on('plugin:http|fetch', () => 1);
    native.on('plugin:http|fetch_send', () => send.promise);
    native.on('plugin:http|fetch_read_body', () => null);
    const v = view({ attachments: [att('a.pdf')] });
    await act(async () => fireEvent.click(v.tabs()[1]!));
    v.unmount();
    await act(async () => send.resolve({ status: 200, statusText: '', url: '', headers: [], rid: 2 }));
    expect(URL.createObjectURL).not.toHaveBeenCalled();
  });
});

describe('texts from the service', () => {
  const r = reversing;
  const user: AuthInfo = {
    userId: 'u-1',
    username: r('jdoe'),
    meta: { email: r('jdoe@example.test'), school: r('North High'), firstName: r('Jane'), lastName: r('Doe') },
  };

  it('each sits in an isolate of its own, apart from the app text around it', () => {
    const v = view(
      { name: r('Algebra Final'), id: r('sess-42'), attachments: [att(r('a.pdf'))], formUrl: 'https://forms.test/f' },
      true,
      user,
    );
    expect(new Set(isolates(v.container))).toEqual(
      new Set([
        r('Algebra Final'),
        r('sess-42'),
        r('a.pdf'),
        r('jdoe'),
        r('jdoe@example.test'),
        r('North High'),
        r('Jane'),
        r('Doe'),
      ]),
    );
  });

  const docUrl = `https://docs.test/${r('a.pdf')}`;
  it.each([
    {
      name: 'a document that cannot be fetched',
      s: { attachments: [att('a.pdf', 10, docUrl)] },
      failure: `error sending request for url (${docUrl}): Couldn't connect to server`,
      isolates: [docUrl],
    },
    {
      name: 'a document whose failure does not quote its URL as given',
      s: { attachments: [att('a.pdf', 10, docUrl)] },
      failure: `error sending request for url (https://docs.test/${r('b.pdf')}): Couldn't connect to server`,
      isolates: [`error sending request for url (https://docs.test/${r('b.pdf')}): Couldn't connect to server`],
    },
    { name: 'a refused form', s: { formUrl: `http://forms.test/${r('f')}` }, failure: '', isolates: [`http://forms.test/${r('f')}`] },
  ])('$name: what came from the service is isolated', async ({ s, failure, isolates: expected }) => {
    native.on('plugin:http|fetch', () => fail(failure));
    const v = view(s);
    await act(async () => fireEvent.click(v.tabs()[1]!));
    expect(isolates(v.container.querySelector('.tab-content.active')!)).toEqual(expected);
  });
});
