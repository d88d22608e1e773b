// The submission form follows its session, and the candidate's typing in it survives a short loss
// of the service and its address signed afresh: the real program, a form page served over https
// on loopback, agent-sim stopped and started again and publishing session changes.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  build,
  changeSession,
  launchApp,
  openSubmissionForm,
  pixel,
  screenshot,
  sleep,
  startSessionSim,
  startXvfb,
  waitFor,
  xtool,
} from './lib.mjs';
import { startFormServer } from './sites.mjs';

const WHITE = '255,255,255';

// One program for the tests below, in order: the session's form is open and holds text throughout,
// until another session follows.
describe('the submission form', { timeout: 120000 }, () => {
  let xvfb;
  let form;
  let sim;
  let app;
  let s;
  before(async () => {
    xvfb = await startXvfb();
    form = await startFormServer('zorvane-form-');
    sim = await startSessionSim({ formUrl: form.url });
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
    await openSubmissionForm(s);
    const first = await waitFor('the form page', () => form.seen.report, { timeout: 20000 });
    await waitFor('the form over the content area', () => pixel(xvfb.display, 700, 500) === WHITE);

    // Typed as a person would: a click into the text field, then keys.
    xtool(xvfb.display, 'xdotool', ['mousemove', '300', '60', 'click', '1']);
    xtool(xvfb.display, 'xdotool', ['type', '--delay', '30', 'my answer']);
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

  test('the same session with its form address signed afresh keeps the open form', async () => {
    xtool(xvfb.display, 'xdotool', ['type', '--delay', '30', ' and more']);
    const typed = await waitFor('the typed text', () => form.seen.report?.value === 'my answer and more' && form.seen.report);

    // Signed afresh while the form is shown, then again while the service is away.
    await changeSession(sim, { formUrl: `${form.url}?sig=2` });
    await sleep(1000);
    await sim.control('stop');
    await waitFor('the splash', () => s.execute("return !!document.querySelector('.container-loading');"));
    await changeSession(sim, { formUrl: `${form.url}?sig=3` }, { publish: false });
    await sim.control('start');
    await waitFor('the session view again', async () => (await activeTab()) === 'Submit', { timeout: 30000 });
    await waitFor('the form shown again', () => pixel(xvfb.display, 700, 500) === WHITE);
    form.seen.report = null;
    assert.deepEqual(await waitFor('a report of the shown form', () => form.seen.report), typed);
    assert.deepEqual(form.seen.requests, ['/form']);
  });

  test('another session that follows at once gets its own form; the old one closes', async () => {
    await openSubmissionForm(s);
    await waitFor('the form shown', () => pixel(xvfb.display, 700, 500) === WHITE);
    const loaded = form.seen.requests.length;
    await changeSession(sim, { id: 'sess-b', formUrl: `${form.url}/b` });
    await openSubmissionForm(s);
    const b = await waitFor('the form of the new session', () => form.seen.byPage['/form/b'], { timeout: 20000 });
    assert.equal(b.value, '');
    assert.deepEqual(form.seen.requests.slice(loaded), ['/form/b']);
    await waitFor('the new form shown', () => pixel(xvfb.display, 700, 500) === WHITE);
    // The old form's page reports no more: its web view is gone, not merely hidden.
    const old = form.seen.byPage['/form'];
    await sleep(1000);
    assert.equal(form.seen.byPage['/form'], old);
  });
});
