// A web process that dies (killed with SIGSEGV here) is reported once to the crash-report service
// and its view loaded again, so the window answers again; the program itself did not crash, so
// its run is not ended as crashed. The submission form's view loads its form again; when the main
// page starts over, the form it had comes back with what was typed in it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { binary, launchApp, startAgentSim, startHttpsServer, startXvfb, waitFor } from './lib.mjs';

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

// Crashes web processes. The engine's script VM takes the first SIGSEGV sent from outside for one
// of its own traps and only restores the default action, so it is sent until the process is gone.
async function crash(victims) {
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

const inspectorAddress = (tmp) =>
  readProc(processesOf(tmp).program, 'environ')
    .split('\0')
    .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
    .slice('WEBKIT_INSPECTOR_SERVER='.length);

let xvfb;
let server;
before(async () => {
  xvfb = await startXvfb();
  server = await captureServer();
});
after(async () => {
  await server?.close();
  await xvfb?.stop();
});

const itemsOf = (key, type) => server.items.filter((i) => i.key === key && i.type === type);

describe('a web process that dies', { timeout: 120000 }, () => {
  const KEY = 'ab12ab12ab12ab12ab12ab12ab12ab12';
  let app;
  before(async () => {
    app = await launchApp({
      display: xvfb.display,
      sim: null,
      env: { ZORVANE_TEST_SENTRY_DSN: `http://${KEY}@127.0.0.1:${server.port}/42` },
    });
  });
  after(async () => {
    await app?.stop();
  });

  test('is reported once, and the window answers again; the run is not crashed', async () => {
    const s = app.session;
    const tmp = `${app.dir}/tmp`;
    await waitFor('the page', async () => (await s.invoke('get_ipc_state')).ok);
    // A mark that only the page before the crash carries.
    await s.execute('window.__beforeCrash = true;');
    const inspector = inspectorAddress(tmp);
    await crash(await waitFor('a web process', () => (processesOf(tmp).web.length ? processesOf(tmp).web : null)));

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

// A form page that reports what it holds, and which load of the page it is, every 200 ms.
const FORM_PAGE = `<!doctype html>
<meta charset="utf-8"><title>Answer</title>
<style>html, body { margin: 0; height: 100%; background: #fff; } textarea { margin: 20px; width: 400px; height: 200px; }</style>
<textarea id="answer"></textarea>
<script>
  const load = Math.random().toString(36).slice(2);
  setInterval(() => {
    const value = document.getElementById('answer').value;
    fetch('/report', { method: 'POST', body: JSON.stringify({ load, value }) }).catch(() => {});
  }, 200);
</script>`;

describe('the submission form and a web process that dies', { timeout: 180000 }, () => {
  const KEY = 'cd34cd34cd34cd34cd34cd34cd34cd34';
  const seen = { pageLoads: 0, report: null };
  let form;
  let sim;
  let app;
  before(async () => {
    form = await startHttpsServer('zorvane-webproc-', (req, res) => {
      if (req.method === 'GET' && req.url === '/form') {
        seen.pageLoads += 1;
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end(FORM_PAGE);
        return;
      }
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        if (req.url === '/report') seen.report = JSON.parse(body);
        res.writeHead(204);
        res.end();
      });
    });
    sim = await startAgentSim(['--sample']);
    const state = JSON.parse((await sim.control('state')).slice(3));
    state.session.data.state = 'SESSION_STATE_RUNNING';
    state.session.data.formUrl = `${form.origin}/form`;
    await sim.control(`state ${JSON.stringify(state)}`);
    app = await launchApp({
      display: xvfb.display,
      sim,
      serviceState: 4,
      env: { ZORVANE_TEST_WEB_CERTIFICATE: form.cert, ZORVANE_TEST_SENTRY_DSN: `http://${KEY}@127.0.0.1:${server.port}/42` },
    });
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
    form?.stop();
  });

  const type = (text) => {
    const env = { ...process.env, DISPLAY: xvfb.display };
    execFileSync('xdotool', ['mousemove', '300', '60', 'click', '1'], { env });
    execFileSync('xdotool', ['type', '--delay', '30', text], { env });
  };
  const sessionView = (s) =>
    waitFor('the session view', () =>
      s.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Submit');"),
    );
  const showForm = async (s) => {
    await sessionView(s);
    await s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Submit').click();");
  };
  const nextReport = () => {
    seen.report = null;
    return waitFor('a report of the form', () => seen.report, { timeout: 20000 });
  };

  test("the form's view loads its form again; after the main page's restart the form is as it was", async () => {
    const tmp = `${app.dir}/tmp`;
    let s = app.session;
    await sessionView(s);
    const mainProcesses = processesOf(tmp).web;
    await showForm(s);
    const first = await waitFor('the form page', () => seen.report, { timeout: 20000 });
    // The form's page runs in a web process of its own (another site than the app's page).
    const formProcesses = await waitFor('the form web process', () => {
      const fresh = processesOf(tmp).web.filter((pid) => !mainProcesses.includes(pid));
      return fresh.length ? fresh : null;
    });

    await crash(formProcesses);
    await waitFor('the form loaded again', () => seen.pageLoads === 2 && seen.report && seen.report.load !== first.load, { timeout: 10000 });
    await waitFor('its report', () => itemsOf(KEY, 'event').length === 1);
    assert.equal(itemsOf(KEY, 'event')[0].body.message.formatted, 'the web process of web view submission-form ended: crashed');

    // What the candidate types now survives a crash of the main page's process.
    type('my answer');
    await waitFor('the typed text', () => seen.report?.value === 'my answer');
    const typed = seen.report;
    const inspector = inspectorAddress(tmp);
    await crash(mainProcesses);
    s = await app.reattach(inspector);
    await waitFor('the page loaded again', async () => (await s.invoke('get_ipc_state')).ok, { timeout: 10000, interval: 200 });
    await showForm(s);
    await waitFor('the form shown again', async () => {
      const report = await nextReport();
      return report.load === typed.load && report.value === 'my answer';
    });
    assert.equal(seen.pageLoads, 2);
    await waitFor('the report of the main page', () => itemsOf(KEY, 'event').length === 2);
    assert.deepEqual(
      itemsOf(KEY, 'event').map((e) => e.body.tags),
      [
        { webview: 'submission-form', 'web_process.end': 'crashed' },
        { webview: 'main', 'web_process.end': 'crashed' },
      ],
    );
  });
});
