// Frames from the service over the bridge's bound (1 MiB): the real program refuses them, its
// service link comes back by itself, and the page keeps answering. Without the bound a 4 MiB
// session name or API endpoint held the page for seconds and grew its process by hundreds of MiB.
// Frames within the bound cost a bounded amount too, whatever they hold and however fast they
// come: a session of half a million attachments, and a flood of frames at the bound.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchApp, sleep, startAgentSim, startXvfb, waitFor } from './lib.mjs';
import { watchMemory } from './memory.mjs';

const HUGE = 'x'.repeat(4 << 20);
const REFUSED = 'recv: the answer was refused: over 1048576 bytes or malformed';
// No process of the program grows past this, and every command is answered within ANSWER_MS.
const MEMORY_MIB = 600;
const ANSWER_MS = 2000;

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

// One command from the test, timed from here (a page that is busy delays it before it starts).
async function answered(cmd) {
  const began = Date.now();
  const answer = await s.invoke(cmd);
  return { ...answer, ms: Date.now() - began };
}

const sessionTitle = () => s.execute("const e = document.querySelector('.session-title'); return e && e.textContent;");

describe('frames within the bound', { timeout: 180000 }, () => {
  let running;
  before(async () => {
    const state = JSON.parse((await sim.control('state')).slice(3));
    state.session.data.state = 'SESSION_STATE_RUNNING';
    running = JSON.stringify(state);
    await sim.control(`state ${running}`);
    await sim.control('publish-session');
    await waitFor('the session view', async () => (await sessionTitle()) === state.session.data.name);
  });

  test('a session of half a million empty attachments keeps 200 and says how many it left out', async (t) => {
    const memory = watchMemory(app);
    await sim.control('set empty-attachments 500000');  // beside the sample's two: 1,000,085 bytes
    await sim.control('publish-session');
    const line = await waitFor(
      'the line about what was left out',
      () => s.execute("const e = document.querySelector('.details-attachments-left-out'); return e && e.textContent;"),
      { timeout: 30000 },
    );
    const state = await answered('get_ipc_state');
    const tabs = await s.execute("return document.querySelectorAll('.sidebar-tab').length;");
    const peak = memory.stop();
    t.diagnostic(`peak RSS: main ${peak.main} MiB, page ${peak.page} MiB; get_ipc_state ${state.ms} ms`);

    assert.equal(line, '499802 more attachments left out');
    assert.ok(state.ok, JSON.stringify(state.error));
    assert.ok(state.ms < ANSWER_MS, `get_ipc_state took ${state.ms} ms`);
    assert.equal(state.value.session.attachments.length, 200);
    assert.equal(state.value.session.attachmentsLeftOut, 499802);
    assert.ok(tabs >= 201, `${tabs} tabs`);  // Details and the 200 kept
    assert.ok(peak.page < MEMORY_MIB, `the page took ${peak.page} MiB`);
    assert.ok(peak.main < MEMORY_MIB, `the main process took ${peak.main} MiB`);
  });

  test('frames at the bound every 5 ms for 10 s: bounded memory, prompt answers, the last state at once', async (t) => {
    await sim.control(`state ${running}`);
    const memory = watchMemory(app);
    const times = [];
    let flooding = true;
    const flood = sim.control('flood 5 2000 1048576').finally(() => {
      flooding = false;
    });
    while (flooding) {
      const state = await answered('get_ipc_state');
      times.push(state.ok ? state.ms : Infinity);
      await sleep(200);
    }
    await flood;
    const ended = Date.now();
    let held = null;  // when the main process held the last state
    await waitFor(
      'the last state',
      async () => {
        if (held === null && (await s.invoke('get_ipc_state')).value?.session?.name === 'flood 2000') held = Date.now() - ended;
        return (await sessionTitle()) === 'flood 2000';
      },
      { timeout: 60000, interval: 50 },
    );
    const late = Date.now() - ended;
    const peak = memory.stop();
    const slowest = Math.max(...times);
    t.diagnostic(
      `peak RSS: main ${peak.main} MiB, page ${peak.page} MiB; ${times.length} get_ipc_state, slowest ${slowest} ms, ` +
        `median ${times.sort((a, b) => a - b)[times.length >> 1]} ms; last state held ${held} ms and shown ${late} ms after the flood`,
    );

    assert.ok(slowest < ANSWER_MS, `a get_ipc_state took ${slowest} ms`);
    assert.ok(late < ANSWER_MS, `the last state came ${late} ms after the flood`);
    assert.ok(peak.page < MEMORY_MIB, `the page took ${peak.page} MiB`);
    assert.ok(peak.main < MEMORY_MIB, `the main process took ${peak.main} MiB`);
  });
});
