// A web process that dies (killed with SIGSEGV here) is reported once to the crash-report service
// and its view loaded again, so the window answers again; the program itself did not crash, so
// its run is not ended as crashed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { binary, launchApp, startXvfb, waitFor } from './lib.mjs';

// The crash-report service: the items of every envelope posted, with the DSN key they came with.
async function captureServer() {
  const items = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const key = /sentry_key=([0-9a-f]+)/.exec(req.headers['x-sentry-auth'] || '')?.[1];
      // Header line, then per item a header line and its payload (lines of JSON here).
      const lines = Buffer.concat(chunks).toString('utf8').split('\n').filter((l) => l.trim());
      for (let i = 1; i + 1 < lines.length; i += 2) {
        const header = JSON.parse(lines[i]);
        if (header.type === 'event' || header.type === 'session')
          items.push({ key, type: header.type, body: JSON.parse(lines[i + 1]) });
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { items, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

function readProc(pid, what) {
  try {
    return fs.readFileSync(`/proc/${pid}/${what}`, 'utf8');
  } catch {
    return '';
  }
}

// The program started with this temporary folder (not its crash reporter copy), and the web
// processes of the engine it started.
function processesOf(tmp) {
  const pids = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p));
  const program = pids.find(
    (pid) => readProc(pid, 'environ').split('\0').includes(`TMPDIR=${tmp}`) && readProc(pid, 'cmdline') === `${binary}\0`,
  );
  const web = pids.filter(
    (pid) => readProc(pid, 'stat').replace(/^.*\) /s, '').split(' ')[1] === program && readProc(pid, 'cmdline').includes('WebKitWebProcess'),
  );
  return { program, web };
}

// Crashes the web processes of the program. The engine's script VM takes the first SIGSEGV sent
// from outside for one of its own traps and only restores the default action, so it is sent
// until the process is gone.
async function crashWebProcesses(tmp) {
  const victims = await waitFor('a web process', () => {
    const { web } = processesOf(tmp);
    return web.length ? web : null;
  });
  await waitFor(
    'the web processes to die',
    () => {
      const alive = victims.filter((pid) => readProc(pid, 'stat') && !/^\S+ \(.*\) Z/s.test(readProc(pid, 'stat')));
      for (const pid of alive) process.kill(Number(pid), 'SIGSEGV');
      return alive.length === 0;
    },
    { timeout: 10000, interval: 200 },
  );
}

describe('a web process that dies', { timeout: 120000 }, () => {
  const KEY = 'ab12ab12ab12ab12ab12ab12ab12ab12';
  let xvfb;
  let server;
  let app;
  before(async () => {
    xvfb = await startXvfb();
    server = await captureServer();
    app = await launchApp({
      display: xvfb.display,
      sim: null,
      env: { ZORVANE_TEST_SENTRY_DSN: `http://${KEY}@127.0.0.1:${server.port}/42` },
    });
  });
  after(async () => {
    await app?.stop();
    await server?.close();
    await xvfb?.stop();
  });

  test('is reported once, and the window answers again; the run is not crashed', async () => {
    const s = app.session;
    const tmp = `${app.dir}/tmp`;
    await waitFor('the page', async () => (await s.invoke('get_ipc_state')).ok);
    // A mark that only the page before the crash carries.
    await s.execute('window.__beforeCrash = true;');
    const inspector = readProc(processesOf(tmp).program, 'environ')
      .split('\0')
      .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
      .slice('WEBKIT_INSPECTOR_SERVER='.length);
    await crashWebProcesses(tmp);

    // WebDriver ended its session with the crashed page; a new one reaches the program.
    const again = await app.reattach(inspector);
    await waitFor(
      'the page loaded again and answering',
      async () => (await again.execute('return window.__beforeCrash === undefined;')) && (await again.invoke('get_ipc_state')).ok,
      { timeout: 10000, interval: 200 },
    );
    assert.match(app.log(), /^the web process of web view main ended \(crashed\); loading it again$/m);

    const mine = () => server.items.filter((i) => i.key === KEY);
    const events = await waitFor('the report', () => {
      const e = mine().filter((i) => i.type === 'event');
      return e.length ? e : null;
    });
    assert.equal(events.length, 1);
    const event = events[0].body;
    assert.equal(event.level, 'error');
    assert.equal(event.message.formatted, 'the web process of web view main ended: crashed');
    assert.deepEqual(event.tags, { webview: 'main', 'web_process.end': 'crashed' });

    // The program goes on, and its run ends as exited, not crashed.
    assert.equal(app.exitCode(), null);
    await again.closeWindow().catch(() => {});
    await waitFor('the exit', () => app.exitCode() !== null, { timeout: 20000 });
    assert.equal(app.exitCode(), 0);
    const statuses = await waitFor('the run ended', () => {
      const st = mine().filter((i) => i.type === 'session').map((i) => i.body.status);
      return st.at(-1) === 'exited' ? st : null;
    });
    assert.ok(!statuses.includes('crashed'), statuses.join(' '));
    assert.equal(mine().filter((i) => i.type === 'event').length, 1);
  });
});
