// The candidate's typing in the submission form survives a short loss of the service: the real
// program, a form page served over https on loopback, agent-sim stopped and started again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build, launchApp, pixel, screenshot, startAgentSim, startHttpsServer, startXvfb, waitFor } from './lib.mjs';

const WHITE = '255,255,255';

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

// The form server, over https with a certificate the test program trusts.
async function startFormServer() {
  const seen = { pageLoads: 0, report: null };
  const server = await startHttpsServer('zorvane-form-', (req, res) => {
    if (req.method === 'GET' && req.url === '/form') {
      seen.pageLoads += 1;
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(FORM_PAGE);
      return;
    }
    if (req.method === 'POST' && req.url === '/report') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        seen.report = JSON.parse(body);
        res.writeHead(204);
        res.end();
      });
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return { url: `${server.origin}/form`, cert: server.cert, seen, stop: server.stop };
}

function xdotool(display, ...args) {
  execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
}

describe('the submission form across a service restart', { timeout: 120000 }, () => {
  let xvfb;
  let form;
  let sim;
  let app;
  let s;
  before(async () => {
    xvfb = await startXvfb();
    form = await startFormServer();
    sim = await startAgentSim(['--sample']);
    const state = JSON.parse((await sim.control('state')).slice(3));
    state.session.data.state = 'SESSION_STATE_RUNNING';
    state.session.data.formUrl = form.url;
    await sim.control(`state ${JSON.stringify(state)}`);
    app = await launchApp({
      display: xvfb.display,
      sim,
      serviceState: 4,
      env: { ZORVANE_TEST_WEB_CERTIFICATE: form.cert },
    });
    s = app.session;
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
    form?.stop();
    await xvfb?.stop();
  });

  const activeTab = () => s.execute("const t = document.querySelector('.sidebar-tab-active'); return t && t.textContent;");

  test('what the candidate typed is still there when the service is back', async () => {
    await waitFor('the session view', () =>
      s.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Submit');"),
    );
    await s.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Submit').click();");
    const first = await waitFor('the form page', () => form.seen.report, { timeout: 20000 });
    await waitFor('the form over the content area', () => pixel(xvfb.display, 700, 500) === WHITE);

    // Typed as a person would: a click into the text field, then keys.
    xdotool(xvfb.display, 'mousemove', '300', '60', 'click', '1');
    xdotool(xvfb.display, 'type', '--delay', '30', 'my answer');
    await waitFor('the typed text', () => form.seen.report?.value === 'my answer');

    // The service goes away: the splash covers the window and the form is out of sight.
    await sim.control('stop');
    await waitFor('the splash', () => s.execute("return !!document.querySelector('.container-loading');"));
    await waitFor('the form hidden', () => pixel(xvfb.display, 700, 500) !== WHITE);

    // It comes back with the same session: the same page, with the same text, is shown again.
    await sim.control('start');
    await waitFor('the session view again', async () => (await activeTab()) === 'Submit', { timeout: 30000 });
    await waitFor('the form shown again', () => pixel(xvfb.display, 700, 500) === WHITE);
    form.seen.report = null;
    const after = await waitFor('a report of the shown form', () => form.seen.report);
    assert.deepEqual(after, { load: first.load, value: 'my answer' });
    assert.equal(form.seen.pageLoads, 1);
    screenshot(xvfb.display, path.join(build, 'e2e-form-after-restart.png'));
  });
});
