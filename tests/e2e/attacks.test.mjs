// Attacks on the command channel, each refused with the program alive afterwards, and the
// channel's own guarantees (ordered event delivery, plain answers of the app scheme).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchApp, sleep, startAgentSim, startXvfb, waitFor } from './lib.mjs';
import { startReportingSite } from './sites.mjs';

const EMAIL = 'alex.morgan@example.test';
const APP_PAGE = 'zorui://localhost/index.html';

// What a frame of another origin tries against the channel, reported back to its own server.
const FRAME_PAGE = `<!doctype html><script>
(async () => {
  const out = { from: 'frame' };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.zorui;
  out.handler = handler ? 'present' : 'absent';
  if (handler) {
    try {
      out.answer = await handler.postMessage(JSON.stringify({ cmd: 'get_ipc_state', args: {} }));
    } catch (e) {
      out.answer = 'error';
    }
  }
  try { out.parentApi = typeof parent.__ZORUI__; } catch (e) { out.parentApi = 'blocked'; }
  try {
    parent.document.dispatchEvent(new CustomEvent('zorui:invoke', { detail: '[1,"get_ipc_state"]\\n{}' }));
    out.parentDom = 'reached';
  } catch (e) {
    out.parentDom = 'blocked';
  }
  out.ownApi = typeof window.__ZORUI__;
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script>`;

// A page the main view is navigated to: it looks for the channel, tries to read the token the
// way a page could, and catches whatever the native side delivers into its world.
const NAVIGATED_PAGE = `<!doctype html><script>
window.__got = [];
const stringify = JSON.stringify;
window.__probe = {
  api: typeof window.__ZORUI__,
  handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorui),
};
if (window.__ZORUI__) {
  JSON.stringify = function (...args) {
    const text = stringify.apply(this, args);
    window.__got.push('stringify ' + text);
    return text;
  };
  for (let i = 0; i < 50; i++) window.__ZORUI__.registerCallback((m) => window.__got.push('callback ' + stringify(m)));
  window.__ZORUI__.invoke('get_ipc_state', {}).then((v) => window.__got.push('answer ' + stringify(v)), () => {});
} else {
  window.__ZORUI__ = { dispatch: (id, m) => window.__got.push('dispatch ' + stringify(m)) };
}
window.__zoruiDeliver = (batch) => window.__got.push('deliver ' + batch);
</script><p>navigated</p>`;

// Sends one raw call through the page's DOM relay, as any script of the page could, and
// resolves with the envelope the channel answers. `body` is a page-side expression.
function rawCall(session, id, cmd, body) {
  return session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const id = ${id};
    document.addEventListener('zorui:answer', function on(e) {
      const text = String(e.detail);
      if (!text.startsWith(id + ' ')) return;
      document.removeEventListener('zorui:answer', on);
      done(JSON.parse(text.slice(text.indexOf(' ') + 1)));
    });
    const detail = JSON.stringify([id, ${JSON.stringify(cmd)}]) + '\\n' + (${body});
    if (document.dispatchEvent(new CustomEvent('zorui:invoke', { detail, cancelable: true }))) done('not taken');`);
}

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

describe('the command channel under attack', { timeout: 180000 }, () => {
  let sim;
  let app;
  let s;
  let site;
  before(async () => {
    site = await startReportingSite({
      '/frame': { type: 'text/html', body: FRAME_PAGE },
      '/navigated': { type: 'text/html', body: NAVIGATED_PAGE },
    });
    sim = await startAgentSim(['--sample']);
    app = await launchApp({ display: xvfb.display, sim, serviceState: 4 });
    s = app.session;
    await waitFor('the bootstrap', () => s.execute('return !!window.__ZORUI__;'));
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
    await site?.close();
  });

  const forged = (handler) => () => s.invoke('plugin:event|listen', { event: 'ipc:session', target: { kind: 'Any' }, handler });
  const forgedError = (why) => ({ ok: false, error: `invalid args \`handler\` for command \`plugin:event|listen\`: ${why}` });

  const attacks = [
    {
      name: 'an iframe of another origin on loopback reaches for the channel',
      async run() {
        await s.execute('const f = document.createElement("iframe"); f.src = arguments[0]; document.body.appendChild(f);', [
          `${site.origin}/frame`,
        ]);
        return waitFor('the frame report', () => site.reports.find((r) => r.from === 'frame'));
      },
      expected: { from: 'frame', handler: 'absent', parentApi: 'blocked', parentDom: 'blocked', ownApi: 'undefined' },
    },
    {
      name: 'page code replacing built-ins around a call sees no token',
      run: () =>
        s.executeAsync(`
          const done = arguments[arguments.length - 1];
          const seen = [];
          const saved = [];
          let inside = false;
          const wrap = (owner, name) => {
            const original = owner[name];
            saved.push([owner, name, original]);
            owner[name] = function (...args) {
              const result = original.apply(this, args);
              if (!inside) {
                inside = true;
                seen.push(String(this), String(args[0]), String(result));
                inside = false;
              }
              return result;
            };
          };
          wrap(JSON, 'stringify');
          wrap(JSON, 'parse');
          wrap(String.prototype, 'concat');
          wrap(String.prototype, 'slice');
          wrap(String.prototype, 'indexOf');
          const watch = (e) => seen.push(String(e.detail));
          document.addEventListener('zorui:invoke', watch, true);
          document.addEventListener('zorui:answer', watch, true);
          window.__ZORUI__.invoke('get_ipc_state', {}).then((state) => {
            for (const [owner, name, original] of saved) owner[name] = original;
            done({
              answered: typeof state === 'object' && state !== null,
              sawTheCall: seen.some((t) => t.includes('get_ipc_state')),
              leaked: seen.filter((t) => /token/i.test(t)),
            });
          });`),
      expected: { answered: true, sawTheCall: true, leaked: [] },
    },
    {
      name: 'a page the main view was navigated to looks for the channel, the token and the events',
      async run() {
        // The app's page listens to the signed-in user; the navigation must end that.
        await s.executeAsync(`
          const done = arguments[arguments.length - 1];
          const handler = window.__ZORUI__.registerCallback(() => {});
          window.__ZORUI__.invoke('plugin:event|listen', { event: 'ipc:auth-info', target: { kind: 'Any' }, handler }).then(done, done);`);
        await s.navigate(`${site.origin}/navigated`);
        await sim.control(`publish {"authInfo":{"userId":"u-1","username":"candidate","meta":{"email":"${EMAIL}"}}}`);
        // Nothing can arrive; give a delivery the time it would take.
        await sleep(1500);
        const seen = await s.execute('return { probe: window.__probe, got: window.__got };');
        await s.navigate(APP_PAGE);
        await waitFor('the bootstrap again', () => s.execute('return !!window.__ZORUI__;'));
        return { ...seen, leaked: seen.got.some((t) => t.includes(EMAIL) || /token/i.test(t)) };
      },
      expected: { probe: { api: 'undefined', handler: false }, got: [], leaked: false },
    },
    {
      name: 'a message nested 250,000 levels deep',
      run: () => rawCall(s, 900001, 'get_ipc_state', "'['.repeat(250000) + ']'.repeat(250000)"),
      expected: { ok: false, error: 'invalid command message: nested deeper than 64 levels' },
    },
    {
      name: 'an oversized message',
      run: () => s.invoke('get_ipc_state', { pad: 'x'.repeat(5 * 1024 * 1024) }),
      expected: { ok: false, error: 'invalid command message: larger than 4194304 bytes (5242964 bytes)' },
    },
    {
      name: 'a raw call whose arguments smuggle in a second token',
      run: () => rawCall(s, 900002, 'get_ipc_state', `'{},"token":"0"'`),
      expected: { ok: false, error: 'Command get_ipc_state not allowed by ACL' },
    },
    { name: 'handler id -1', run: forged(-1), expected: forgedError('wrong type') },
    { name: 'handler id 1.5', run: forged(1.5), expected: forgedError('wrong type') },
    { name: 'handler id 2^53', run: forged(2 ** 53), expected: forgedError('larger than 9007199254740991') },
    { name: 'handler id 2^64', run: forged(2 ** 64), expected: forgedError('wrong type') },
    {
      name: 'a top-level blob: navigation of the main window',
      async run() {
        await s.execute(`
          window.__stay = 'still here';
          location.href = URL.createObjectURL(new Blob(['<p>blob page</p>'], { type: 'text/html' }));`);
        await sleep(1000);
        return { url: await s.url(), stay: await s.execute('return window.__stay;') };
      },
      expected: { url: APP_PAGE, stay: 'still here' },
    },
  ];

  test('every attack is refused and the program answers afterwards', async () => {
    for (const attack of attacks) {
      assert.deepEqual(await attack.run(), attack.expected, attack.name);
      assert.deepEqual(await s.invoke('plugin:app|version'), { ok: true, value: '0.5.2' }, `after: ${attack.name}`);
      assert.equal(app.exitCode(), null, `after: ${attack.name}`);
    }
  });

  test('events emitted together all reach the page, in order and before the answers that follow them', async () => {
    const order = await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      const order = [];
      const api = window.__ZORUI__;
      const handler = api.registerCallback((m) => order.push(m.payload));
      api.invoke('plugin:event|listen', { event: 'order-check', target: { kind: 'Any' }, handler }).then(() => {
        const emits = [0, 1, 2, 3, 4, 5, 6, 7].map((n) => api.invoke('plugin:event|emit', { event: 'order-check', payload: n }));
        // Each answer leaves the native side after the event it emitted.
        Promise.all(emits).then(() => done(order.slice()), (e) => done(String(e)));
      }, (e) => done(String(e)));`);
    assert.deepEqual(order, [0, 1, 2, 3, 4, 5, 6, 7]);
  });

  test('the app scheme answers an unknown path with a plain 404 and never lets a type be guessed', async () => {
    const answers = await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      const look = async (path) => {
        const res = await fetch(path);
        return {
          status: res.status,
          type: res.headers.get('content-type'),
          nosniff: res.headers.get('x-content-type-options'),
          body: res.status === 200 ? null : await res.text(),
        };
      };
      Promise.all([look('/index.html'), look('/missing/%3Cb%3Ehello%3C%2Fb%3E.html')]).then(done, (e) => done(String(e)));`);
    assert.deepEqual(answers, [
      { status: 200, type: 'text/html', nosniff: 'nosniff', body: null },
      { status: 404, type: 'text/plain; charset=utf-8', nosniff: 'nosniff', body: 'Not Found\n' },
    ]);
  });
});
