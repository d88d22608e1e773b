// The program end to end: the real executable under Xvfb, driven through WebKitWebDriver,
// against agent-sim on loopback ports.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build, launchApp, pixel, screenshot, sleep, startAgentSim, startXvfb, waitFor } from './lib.mjs';

const KEY = { ctrl: '\uE009', shift: '\uE008', alt: '\uE00A', tab: '\uE004', f5: '\uE035', escape: '\uE00C' };
const EMPTY_STATE =
  '{"connected":false,"connStatus":false,"version":0,"apiEndpoint":"","authInfo":null,"session":null}';

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

// Waits for two frames and a moment more, so that a screenshot shows what the DOM holds.
async function painted(s) {
  await s.executeAsync(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
  await sleep(1000);
}

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((f) => fs.statSync(path.join(dir, f)).isFile());
}

describe('the program with no service running', { timeout: 120000 }, () => {
  let app;
  let s;
  before(async () => {
    app = await launchApp({ display: xvfb.display, sim: null });
    s = app.session;
  });
  after(async () => {
    await app?.stop();
  });

  test('serves the page from the app scheme and shows the splash', async () => {
    assert.equal(await s.url(), 'zorui://localhost/index.html');
    const brand = await waitFor('the splash', () =>
      s.execute("const b = document.querySelector('.splash-card .splash-brand'); return b && b.textContent;"),
    );
    assert.equal(brand, 'Velquor');
    const version = await waitFor('the version line', () =>
      s.execute("const v = document.querySelector('.splash-version'); return v && v.textContent;"),
    );
    assert.equal(version, 'v0.5.2');
    // The web profile lives in the data directory named by the identifier.
    assert.ok(fs.existsSync(path.join(app.home, '.local/share/com.velquor.zorvane-ui')));
    await painted(s);
    screenshot(xvfb.display, path.join(build, 'e2e-splash.png'));
  });

  test('get_ipc_state answers the empty state', async () => {
    const text = await s.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__ZORUI__.invoke('get_ipc_state', {}).then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));`,
    );
    assert.equal(text, EMPTY_STATE);
  });

  test('commands are answered, refused by the permission check, or unknown', async () => {
    const cases = [
      ['plugin:app|version', { ok: true, value: '0.5.2' }],
      ['plugin:app|name', { ok: true, value: 'Velquor' }],
      ['plugin:window|set_title', { ok: false, error: 'Command plugin:window|set_title not allowed by ACL' }],
      ['plugin:sentry|event', { ok: false, error: 'Command plugin:sentry|event not allowed by ACL' }],
      [
        'plugin:webview|set_webview_position',
        { ok: false, error: 'Command plugin:webview|set_webview_position not allowed by ACL' },
      ],
      ['plugin:nothing|here', { ok: false, error: 'Command plugin:nothing|here not allowed by ACL' }],
      [
        'plugin:menu|set_as_help_menu_for_nsapp',
        {
          ok: false,
          error:
            'Command plugin:menu|set_as_help_menu_for_nsapp is not supported here: the macOS application menu has no counterpart here',
        },
      ],
      ['no_such_command', { ok: false, error: 'Command no_such_command not found' }],
    ];
    for (const [cmd, expected] of cases) {
      assert.deepEqual(await s.invoke(cmd, {}), expected, cmd);
    }
  });

  test('a navigation to another host is refused and the page stays', async () => {
    await s.execute('window.__stay = 42;');
    for (const target of ['http://127.0.0.1:9/outside', 'file:///etc/hostname']) {
      await s.execute('location.href = arguments[0];', [target]);
      await sleep(800);
      assert.equal(await s.url(), 'zorui://localhost/index.html', target);
      assert.equal(await s.execute('return window.__stay;'), 42, target);
    }
  });

  test('frames: a blob: frame of the app origin loads, a frame of another host does not', async () => {
    await s.execute(`
      window.__frames = {};
      const sources = [
        ['blob', URL.createObjectURL(new Blob(['<p>inside</p>'], { type: 'text/html' }))],
        ['outside', 'http://127.0.0.1:9/frame'],
      ];
      for (const [name, src] of sources) {
        const frame = document.createElement('iframe');
        frame.src = src;
        frame.onload = () => {
          const doc = frame.contentDocument;
          window.__frames[name] = doc ? doc.body.innerText : 'loaded';
        };
        document.body.appendChild(frame);
      }`);
    await waitFor('the blob: frame', () => s.execute('return window.__frames.blob;'));
    await sleep(800);
    assert.deepEqual(await s.execute('return window.__frames;'), { blob: 'inside' });
  });

  test('a download is cancelled and writes nothing', async () => {
    await s.execute(`
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['secret'], { type: 'application/octet-stream' }));
      a.download = 'file.bin';
      document.body.appendChild(a);
      a.click();`);
    await sleep(1500);
    assert.deepEqual(filesUnder(app.home).filter((f) => f.includes('file.bin')), []);
    assert.equal(await s.url(), 'zorui://localhost/index.html');
  });

  test('browser shortcuts and the context menu are blocked; other combinations are not', async () => {
    await s.execute(`
      window.__keys = [];
      window.addEventListener('keydown', (e) => {
        if (['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) return;
        window.__keys.push([e.key, e.ctrlKey, e.shiftKey, e.altKey, e.defaultPrevented]);
      });
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));`);
    const combos = [
      ['Ctrl+R', [KEY.ctrl], 'r', true],
      ['F5', [], KEY.f5, true],
      ['Ctrl+P', [KEY.ctrl], 'p', true],
      ['Ctrl+U', [KEY.ctrl], 'u', true],
      ['Ctrl+Shift+I', [KEY.ctrl, KEY.shift], 'i', true],
      ['Ctrl+F', [KEY.ctrl], 'f', true],
      ['Shift+Tab', [KEY.shift], KEY.tab, true],
      ['Ctrl+Alt+R', [KEY.ctrl, KEY.alt], 'r', false],
      ['R alone', [], 'r', false],
    ];
    for (const [name, mods, key, blocked] of combos) {
      await s.execute('window.__keys = [];');
      const actions = [
        ...mods.map((m) => ({ type: 'keyDown', value: m })),
        { type: 'keyDown', value: key },
        { type: 'keyUp', value: key },
        ...mods.reverse().map((m) => ({ type: 'keyUp', value: m })),
      ];
      await s.actions([{ type: 'key', id: 'keyboard', actions }]);
      const seen = await waitFor(name, async () => {
        const keys = await s.execute('return window.__keys;');
        return keys.length ? keys : null;
      });
      assert.equal(seen.length, 1, name);
      assert.equal(seen[0][4], blocked, `${name}: ${JSON.stringify(seen[0])}`);
    }
    await s.actions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', x: 50, y: 50 },
          { type: 'pointerDown', button: 2 },
          { type: 'pointerUp', button: 2 },
        ],
      },
    ]);
    const menus = await waitFor('the context menu event', async () => {
      const m = await s.execute('return window.__menus;');
      return m.length ? m : null;
    });
    assert.deepEqual(menus, [true]);
  });

  test('the child web view is created, sized, focused and closed; https only', async () => {
    const url = 'https://127.0.0.1:1/form';
    const options = { url, x: 240, y: 0, width: 500, height: 400, label: 'submission-form' };
    const steps = [
      ['plugin:webview|create_webview', { windowLabel: 'main', options }, { ok: true, value: null }],
      [
        'plugin:webview|create_webview',
        { windowLabel: 'main', options },
        { ok: false, error: 'a webview with label `submission-form` already exists' },
      ],
      [
        'plugin:webview|set_webview_size',
        { label: 'submission-form', value: { Logical: { width: 0, height: 0 } } },
        { ok: true, value: null },
      ],
      [
        'plugin:webview|set_webview_size',
        { label: 'submission-form', value: { Logical: { width: 600, height: 500 } } },
        { ok: true, value: null },
      ],
      ['plugin:webview|set_webview_focus', { label: 'submission-form' }, { ok: true, value: null }],
      ['plugin:webview|webview_close', { label: 'submission-form' }, { ok: true, value: null }],
      [
        'plugin:webview|set_webview_focus',
        { label: 'submission-form' },
        { ok: false, error: 'webview not found: submission-form' },
      ],
      ['plugin:webview|set_webview_focus', { label: 'main' }, { ok: false, error: 'webview not found: main' }],
      [
        'plugin:webview|create_webview',
        { windowLabel: 'main', options: { ...options, url: 'http://127.0.0.1:1/form' } },
        { ok: false, error: 'URL not allowed: http://127.0.0.1:1/form' },
      ],
      [
        'plugin:webview|create_webview',
        { windowLabel: 'other', options },
        { ok: false, error: 'window not found: other' },
      ],
    ];
    for (const [cmd, args, expected] of steps) {
      assert.deepEqual(await s.invoke(cmd, args), expected, `${cmd} ${JSON.stringify(args)}`);
    }
    assert.equal(await s.url(), 'zorui://localhost/index.html');
  });
});

describe('the program against agent-sim', { timeout: 120000 }, () => {
  let sim;
  let app;
  let s;
  before(async () => {
    sim = await startAgentSim(['--sample']);
    // The stand-in service control reports the agent's service as running.
    app = await launchApp({ display: xvfb.display, sim, serviceState: 4 });
    s = app.session;
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  test('the sign-out dialog keeps the keyboard focus on its buttons', async () => {
    await waitFor('the dashboard with the signed-in user', () =>
      s.execute("return document.body.innerText.includes('Alex Morgan');"),
    );
    await s.execute("document.querySelector('.btn-sign-out').click();");
    const focused = () =>
      s.execute(
        "const e = document.activeElement; return e && e.closest('.dialog') ? e.textContent : 'outside: ' + (e && e.outerHTML.slice(0, 60));",
      );
    assert.equal(await waitFor('the dialog', focused), 'Cancel');
    for (const [mods, expected] of [
      [[], ['Log Out', 'Cancel', 'Log Out']],
      [[KEY.shift], ['Cancel', 'Log Out', 'Cancel']],
    ]) {
      const seen = [];
      for (let i = 0; i < 3; i += 1) {
        await s.actions([
          {
            type: 'key',
            id: 'keyboard',
            actions: [
              ...mods.map((m) => ({ type: 'keyDown', value: m })),
              { type: 'keyDown', value: KEY.tab },
              { type: 'keyUp', value: KEY.tab },
              ...mods.map((m) => ({ type: 'keyUp', value: m })),
            ],
          },
        ]);
        seen.push(await focused());
      }
      assert.deepEqual(seen, expected, mods.length ? 'Shift+Tab' : 'Tab');
    }
    await s.actions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: KEY.escape }, { type: 'keyUp', value: KEY.escape }] }]);
    await waitFor('the dialog closed', async () => !(await s.execute("return !!document.querySelector('.dialog');")));
  });

  test("the service's events reach the page", async () => {
    await waitFor('the dashboard with the signed-in user', () =>
      s.execute("return document.body.innerText.includes('Alex Morgan');"),
    );
    await painted(s);
    screenshot(xvfb.display, path.join(build, 'e2e-dashboard.png'));

    // A listener of our own through the bootstrap sees the event record.
    await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__records = [];
      const handler = window.__ZORUI__.registerCallback((m) => window.__records.push(m));
      window.__ZORUI__.invoke('plugin:event|listen', { event: 'ipc:conn-status', target: { kind: 'Any' }, handler })
        .then((id) => { window.__listenerId = id; done(id); }, (e) => done('error: ' + e));`);
    await sim.control('publish {"connStatus":false}');
    const records = await waitFor('ipc:conn-status', async () => {
      const r = await s.execute('return window.__records;');
      return r.length ? r : null;
    });
    const id = await s.execute('return window.__listenerId;');
    assert.deepEqual(records, [{ event: 'ipc:conn-status', id, payload: false }]);

    // After unlisten nothing more arrives at that listener.
    assert.deepEqual(await s.invoke('plugin:event|unlisten', { event: 'ipc:conn-status', eventId: id }), {
      ok: true,
      value: null,
    });
    await sim.control('publish {"connStatus":true}');
    await sim.control('publish {"authLoggedOut":true}');
    await waitFor('the login view', () => s.execute("return !!document.querySelector('input[type=password]');"));
    assert.equal((await s.execute('return window.__records;')).length, 1);
  });

  test('closing the window ends the process with code 0', async () => {
    assert.equal(app.exitCode(), null);
    await s.closeWindow().catch(() => {});
    const { code } = await waitFor('the exit', () => (app.exitCode() === null ? null : { code: app.exitCode() }), {
      timeout: 10000,
    });
    assert.equal(code, 0, app.log());
  });
});

describe('the submission form of a running session', { timeout: 120000 }, () => {
  let sim;
  let app;
  let s;
  before(async () => {
    sim = await startAgentSim(['--sample']);
    const state = JSON.parse((await sim.control('state')).slice(3));
    state.session.data.state = 'SESSION_STATE_RUNNING';
    await sim.control(`state ${JSON.stringify(state)}`);
    app = await launchApp({ display: xvfb.display, sim, serviceState: 4 });
    s = app.session;
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  const click = (text) =>
    s.execute("const b = [...document.querySelectorAll('button')].find((b) => b.textContent === arguments[0]); b.click(); return true;", [
      text,
    ]);

  test('the child web view lies over the page right of the sidebar, and hides at 0 x 0', async () => {
    await waitFor('the session view', () => s.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Submit');"));
    const background = pixel(xvfb.display, 600, 400);
    await click('Submit');
    // The form's page (a refused https://localhost address) paints the engine's white error page.
    await waitFor('the child web view', () => pixel(xvfb.display, 600, 400) === '255,255,255', { timeout: 15000 });
    assert.notEqual(pixel(xvfb.display, 100, 400), '255,255,255'); // the sidebar stays visible
    await painted(s);
    screenshot(xvfb.display, path.join(build, 'e2e-submission-form.png'));
    await click('Details');
    await waitFor('the hidden child web view', () => pixel(xvfb.display, 600, 400) !== '255,255,255');
    await click('Submit');
    await waitFor('the child web view again', () => pixel(xvfb.display, 600, 400) === '255,255,255');
    assert.notEqual(background, '255,255,255');
  });
});
