// No update is installed while a session runs: the periodic check (shortened to a second through
// the test program's hook) leaves the program alone while the candidate answers in the form, and
// its first tick after the session has ended installs the update and relaunches.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  changeSession,
  killIfRunning,
  launchApp,
  openSubmissionForm,
  pixel,
  recorderPackage,
  sleep,
  startSessionSim,
  startSignedUpdateFeed,
  startXvfb,
  tempDir,
  waitFor,
  xtool,
} from './lib.mjs';
import { startFormServer } from './sites.mjs';

describe('an update offered during a session', { timeout: 120000 }, () => {
  let xvfb;
  let form;
  let feed;
  let sim;
  before(async () => {
    xvfb = await startXvfb();
    form = await startFormServer('zorvane-update-form-');
    feed = await startSignedUpdateFeed();
    sim = await startSessionSim({ formUrl: form.url });
  });
  after(async () => {
    await sim?.stop();
    feed?.stop();
    form?.stop();
    await xvfb?.stop();
  });

  test('waits for the end of the session, then installs at the next tick', async () => {
    const dir = tempDir('zorvane-update-target-');
    const marker = path.join(dir, 'relaunched');
    const app = await launchApp({
      display: xvfb.display,
      sim,
      serviceState: 4,
      env: {
        ...feed.env(path.join(dir, 'zorvane-ui')),
        ZORVANE_TEST_WEB_CERTIFICATE: form.cert,
        ZORVANE_TEST_UPDATE_CHECK_PERIOD_MS: '1000',
      },
    });
    let pid = null;
    try {
      await openSubmissionForm(app.session);
      await waitFor('the form page', () => form.seen.report, { timeout: 20000 });
      await waitFor('the form over the content area', () => pixel(xvfb.display, 700, 500) === '255,255,255');
      xtool(xvfb.display, 'xdotool', ['mousemove', '300', '60', 'click', '1']);
      xtool(xvfb.display, 'xdotool', ['type', '--delay', '30', 'my answer']);
      const typed = await waitFor('the typed text', () => form.seen.report?.value === 'my answer' && form.seen.report);
      assert.equal(feed.served.feed, 1, 'only the start-up check');

      // Several ticks pass while the session view shows: nothing is even looked for.
      feed.offer(Buffer.from(recorderPackage(marker)), 'trusted');
      await sleep(3500);
      assert.deepEqual(feed.served, { feed: 1, package: 0 });
      assert.equal(await app.session.execute("return document.querySelector('.sidebar-tab-active').textContent;"), 'Submit');
      form.seen.report = null;
      assert.deepEqual(await waitFor('a report of the form', () => form.seen.report), typed);

      // The session ends: the next tick finds the update and installs it.
      await changeSession(sim, { state: 'SESSION_STATE_ENDED' });
      pid = Number(
        await waitFor('the relaunch', () => fs.existsSync(marker) && fs.readFileSync(marker, 'utf8').trim(), { timeout: 30000 }),
      );
      assert.equal(feed.served.package, 1);
    } finally {
      killIfRunning(pid);
      await app.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
