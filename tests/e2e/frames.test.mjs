// Frames from the service over the bridge's bound (1 MiB): the real program refuses them, its
// service link comes back by itself, and the page keeps answering. Without the bound a 4 MiB
// session name or API endpoint held the page for seconds and grew its process by hundreds of MiB.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchApp, startAgentSim, startXvfb, waitFor } from './lib.mjs';

const HUGE = 'x'.repeat(4 << 20);
const REFUSED = 'recv: the answer was refused: over 1048576 bytes or malformed';

let xvfb;
let sim;
let app;
let s;
before(async () => {
  xvfb = await startXvfb();
  sim = await startAgentSim(['--sample']);
  app = await launchApp({ display: xvfb.display, sim, serviceState: 4 });
  s = app.session;
  await waitFor('the dashboard', () => s.execute("return document.body.innerText.includes('Alex Morgan');"));
  // The service link's events as the page sees them.
  await s.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__link = [];
    const listen = (event) => window.__ZORUI__.invoke('plugin:event|listen', {
      event, target: { kind: 'Any' },
      handler: window.__ZORUI__.registerCallback((m) => window.__link.push({ event, payload: m.payload })),
    });
    Promise.all([listen('ipc:disconnected'), listen('ipc:state-synced')]).then(() => done(true));`);
});
after(async () => {
  await app?.stop();
  await sim?.stop();
  await xvfb?.stop();
});

// One command from the page, with the time it took there.
async function timed(cmd, args = {}) {
  return s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const began = performance.now();
     window.__ZORUI__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value, ms: performance.now() - began }),
       (error) => done({ ok: false, error, ms: performance.now() - began }));`,
    [cmd, args],
  );
}

async function linkEvents() {
  return s.execute('return window.__link.map((e) => e.event);');
}

describe('frames over the bound', { timeout: 120000 }, () => {
  test('a publication over the bound is refused, the link comes back and the page answers', async () => {
    await s.execute('window.__link.length = 0;');
    await sim.control(`publish {"sessionUpdate":{"data":{"id":"huge","name":"${HUGE}"}}}`);
    await waitFor('the link to go and come back', async () => {
      const events = await linkEvents();
      return events.join() === 'ipc:disconnected,ipc:state-synced';
    });
    const state = await timed('get_ipc_state');
    assert.ok(state.ok, JSON.stringify(state.error));
    assert.ok(state.ms < 1000, `get_ipc_state took ${state.ms} ms`);
    assert.equal(state.value.session.id, 'sess-2048');
    assert.equal(state.value.connected, true);
    assert.match(
      app.log(),
      /^SUB connection dropped by libzmq \(a frame over 1048576 bytes or a malformed one\), connecting again$/m,
    );
  });

  test('an identify answer over the bound is refused and retried until it fits', async () => {
    await s.execute('window.__link.length = 0;');
    await sim.control(`set api-endpoint http://127.0.0.1:9/${HUGE}`);
    await sim.control('restart');
    await waitFor('the refused identify answer', () =>
      /^identify failed: recv: the answer was refused: over 1048576 bytes or malformed, retrying in 1s$/m.test(
        app.log(),
      ),
    );
    assert.deepEqual(await linkEvents(), ['ipc:disconnected']);

    const state = await timed('get_ipc_state');
    assert.ok(state.ok, JSON.stringify(state.error));
    assert.ok(state.ms < 1000, `get_ipc_state took ${state.ms} ms`);
    assert.equal(state.value.connected, false);
    const identify = await timed('zmq_identify');
    assert.deepEqual({ ok: identify.ok, error: identify.error }, { ok: false, error: REFUSED });

    // Once the service answers within the bound, the retries sync the page again.
    await sim.control('set api-endpoint http://127.0.0.1:9/api');
    const synced = await waitFor('the state sync', () =>
      s.execute("const e = window.__link.find((e) => e.event === 'ipc:state-synced'); return e && e.payload;"),
    );
    assert.equal(synced.apiEndpoint, 'http://127.0.0.1:9/api');
    assert.equal(synced.connected, true);
    const answered = await timed('zmq_identify');
    assert.ok(answered.ok, JSON.stringify(answered.error));
    assert.ok(answered.ms < 1000, `zmq_identify took ${answered.ms} ms`);
  });
});
