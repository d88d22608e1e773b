// A web process that dies (killed with SIGSEGV here) is reported once to the crash-report service
// and its view loaded again, so the window answers again; the program itself did not crash, so
// its run is not ended as crashed. The submission form's view loads its form again; when the main
// page starts over, the form it had comes back with what was typed in it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { payloadsOf, withDisplayAndCaptureService } from './capture_service.mjs';
import { launchApp, openSubmissionForm, startSessionSim, waitFor, xtool } from './lib.mjs';
import { processesIn, readProc } from './memory.mjs';
import { startFormServer } from './sites.mjs';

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
  readProc(processesIn(tmp).main, 'environ')
    .split('\0')
    .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
    .slice('WEBKIT_INSPECTOR_SERVER='.length);

let xvfb;
let server;
withDisplayAndCaptureService((started) => ({ xvfb, server } = started));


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
    await crash(await waitFor('a web process', () => (processesIn(tmp).web.length ? processesIn(tmp).web : null)));

    // WebDriver ended its session with the crashed page; a new one reaches the program.
    const again = await app.reattach(inspector);
    await waitFor(
      'the page loaded again and answering',
      async () => (await again.execute('return window.__beforeCrash === undefined;')) && (await again.invoke('get_ipc_state')).ok,
      { timeout: 10000, interval: 200 },
    );
    assert.match(app.log(), /^the web process of web view main ended \(crashed\); loading it again$/m);

    const events = await waitFor('the report', () => {
      const e = payloadsOf(server, KEY, 'event');
      return e.length ? e : null;
    });
    assert.equal(events.length, 1);
    const event = events[0];
    assert.equal(event.level, 'error');
    assert.equal(event.message.formatted, 'the web process of web view main ended: crashed');
    assert.deepEqual(event.tags, { webview: 'main', 'web_process.end': 'crashed' });

    // The program goes on, and its run ends as exited, not crashed.
    assert.equal(app.exitCode(), null);
    await again.closeWindow().catch(() => {});
    await waitFor('the exit', () => app.exitCode() !== null, { timeout: 20000 });
    assert.equal(app.exitCode(), 0);
    const statuses = await waitFor('the run ended', () => {
      const st = payloadsOf(server, KEY, 'session').map((session) => session.status);
      return st.at(-1) === 'exited' ? st : null;
    });
    assert.ok(!statuses.includes('crashed'), statuses.join(' '));
    assert.equal(payloadsOf(server, KEY, 'event').length, 1);
  });
});

describe('the submission form and a web process that dies', { timeout: 180000 }, () => {
  const KEY = 'cd34cd34cd34cd34cd34cd34cd34cd34';
  let form;
  let sim;
  let app;
  before(async () => {
    form = await startFormServer('zorvane-webproc-');
    sim = await startSessionSim({ formUrl: form.url });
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
    xtool(xvfb.display, 'xdotool', ['mousemove', '300', '60', 'click', '1']);
    xtool(xvfb.display, 'xdotool', ['type', '--delay', '30', text]);
  };
  const sessionView = (s) =>
    waitFor('the session view', () =>
      s.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Submit');"),
    );
  const nextReport = () => {
    form.seen.report = null;
    return waitFor('a report of the form', () => form.seen.report, { timeout: 20000 });
  };

  test("the form's view loads its form again; after the main page's restart the form is as it was", async () => {
    const tmp = `${app.dir}/tmp`;
    let s = app.session;
    await sessionView(s);
    const mainProcesses = processesIn(tmp).web;
    await openSubmissionForm(s);
    const first = await waitFor('the form page', () => form.seen.report, { timeout: 20000 });
    // The form's page runs in a web process of its own (another site than the app's page).
    const formProcesses = await waitFor('the form web process', () => {
      const fresh = processesIn(tmp).web.filter((pid) => !mainProcesses.includes(pid));
      return fresh.length ? fresh : null;
    });

    await crash(formProcesses);
    await waitFor(
      'the form loaded again',
      () => form.seen.pageLoads === 2 && form.seen.report && form.seen.report.load !== first.load,
      { timeout: 10000 },
    );
    await waitFor('its report', () => payloadsOf(server, KEY, 'event').length === 1);
    assert.equal(payloadsOf(server, KEY, 'event')[0].message.formatted, 'the web process of web view submission-form ended: crashed');

    // What the candidate types now survives a crash of the main page's process.
    type('my answer');
    await waitFor('the typed text', () => form.seen.report?.value === 'my answer');
    const typed = form.seen.report;
    const inspector = inspectorAddress(tmp);
    await crash(mainProcesses);
    s = await app.reattach(inspector);
    await waitFor('the page loaded again', async () => (await s.invoke('get_ipc_state')).ok, { timeout: 10000, interval: 200 });
    await openSubmissionForm(s);
    await waitFor('the form shown again', async () => {
      const report = await nextReport();
      return report.load === typed.load && report.value === 'my answer';
    });
    assert.equal(form.seen.pageLoads, 2);
    await waitFor('the report of the main page', () => payloadsOf(server, KEY, 'event').length === 2);
    assert.deepEqual(
      payloadsOf(server, KEY, 'event').map((e) => e.tags),
      [
        { webview: 'submission-form', 'web_process.end': 'crashed' },
        { webview: 'main', 'web_process.end': 'crashed' },
      ],
    );
  });
});
