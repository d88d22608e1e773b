// Script dialogs: the main window shows none (a document it shows must not speak in the app's
// name), whatever opens one there, an attachment's PDF script or a frame; the submission form's
// own dialogs are shown, titled with the form's origin. The real program, a PDF and a form served
// over https on loopback, a frame on "localhost", the X window list of the virtual display.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchApp, startHttpsServer, startSessionSim, startXvfb, waitFor, xtool } from './lib.mjs';
import { onePagePdf, reportingHandler, startReportingSite } from './sites.mjs';

// A PDF whose open action calls app.alert with a message dressed as the app's own.
const alertingPdf = () =>
  onePagePdf({ openScript: 'app.alert\\("Your session has ended. Sign in again at evil.example."\\);' });

// A page that asks its three dialogs and reports what each answered.
const ASKING_PAGE = `<!doctype html><meta charset="utf-8"><body style="background:#fff">
<script>
  const answers = { alert: alert('Your session has ended.') === undefined, confirm: confirm('Leave the exam?'), prompt: prompt('Password:', 'x') };
  fetch('/report', { method: 'POST', body: JSON.stringify(answers) });
</script>`;

// A form that asks before it submits, and reports the answer.
const FORM_PAGE = `<!doctype html><meta charset="utf-8"><title>Answer</title><body style="background:#fff">
<script>
  setTimeout(() => fetch('/report', { method: 'POST', body: JSON.stringify({ confirmed: confirm('Submit?') }) }), 300);
</script>`;

// The names of the X windows on the display (toplevels and their children), one per line.
function windowNames(display) {
  const out = xtool(display, 'xwininfo', ['-root', '-tree']);
  return [...out.matchAll(/^\s*0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1]);
}

describe('script dialogs', { timeout: 180000 }, () => {
  let xvfb;
  let docs;
  let frameSite;
  let sim;
  let app;
  let s;
  const docReports = [];
  before(async () => {
    xvfb = await startXvfb();
    docs = await startHttpsServer(
      'zorvane-dialogs-',
      reportingHandler(
        {
          '/notice.pdf': { type: 'application/pdf', body: alertingPdf() },
          '/form': { type: 'text/html; charset=utf-8', body: FORM_PAGE },
        },
        docReports,
      ),
    );
    // "localhost" is what the main window's navigation filter lets into a frame.
    frameSite = await startReportingSite({ '/asking': { type: 'text/html', body: ASKING_PAGE } });
    sim = await startSessionSim({
      attachments: [{ name: 'Notice', size: 1000, url: `${docs.origin}/notice.pdf` }],
      formUrl: `${docs.origin}/form`,
    });
    app = await launchApp({
      display: xvfb.display,
      sim,
      serviceState: 4,
      env: { ZORVANE_TEST_CA_FILE: docs.cert, ZORVANE_TEST_WEB_CERTIFICATE: docs.cert },
    });
    s = app.session;
    await waitFor('the session view', () =>
      s.execute("return [...document.querySelectorAll('.sidebar-tab')].some((b) => b.textContent === 'Notice');"),
    );
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
    docs?.stop();
    await frameSite?.close();
    await xvfb?.stop();
  });

  const dismissedLines = () => app.log().match(/^a script dialog \(\w+\) in web view main was dismissed unseen$/gm) ?? [];
  // WebDriver sees a dialog of the main web view that is waiting for an answer.
  const openAlert = () =>
    s.cmd('GET', '/alert/text').then(
      (text) => text,
      () => null,
    );
  const noDialogWindow = () => {
    const names = windowNames(xvfb.display);
    assert.ok(!names.some((n) => /JavaScript|zorui|evil\.example/.test(n)), names.join('\n'));
  };

  test('an attachment whose PDF calls app.alert shows no dialog in the main window', async () => {
    const before = dismissedLines().length;
    await s.execute("[...document.querySelectorAll('.sidebar-tab')].find((b) => b.textContent === 'Notice').click();");
    await waitFor('the alert dismissed', () => dismissedLines().length > before, { timeout: 30000 });
    // The viewer may run the open action once per time it lays the document out.
    const lines = dismissedLines().slice(before);
    assert.ok(lines.every((l) => l === 'a script dialog (alert) in web view main was dismissed unseen'), lines.join('\n'));
    assert.equal(await openAlert(), null);
    noDialogWindow();
    assert.equal((await s.invoke('get_ipc_state')).ok, true);
  });

  test('a frame in the main window gets every dialog answered as dismissed, unseen', async () => {
    const before = dismissedLines().length;
    await s.execute(
      "const f = document.createElement('iframe'); f.src = arguments[0]; f.style.width = '10px'; f.style.height = '10px'; document.body.appendChild(f);",
      [`${frameSite.origin}/asking`],
    );
    const answers = await waitFor('the frame to report', () => frameSite.reports[0], { timeout: 20000 });
    assert.deepEqual(answers, { alert: true, confirm: false, prompt: null });
    assert.deepEqual(dismissedLines().slice(before), [
      'a script dialog (alert) in web view main was dismissed unseen',
      'a script dialog (confirm) in web view main was dismissed unseen',
      'a script dialog (prompt) in web view main was dismissed unseen',
    ]);
    assert.equal(await openAlert(), null);
    noDialogWindow();
    assert.equal((await s.invoke('get_ipc_state')).ok, true);
  });

  test("the submission form's confirm is shown, titled with the form's origin", async () => {
    await s.execute("[...document.querySelectorAll('.sidebar-tab')].find((b) => b.textContent === 'Submit').click();");
    await waitFor('the dialog window', () => windowNames(xvfb.display).includes(docs.origin), { timeout: 30000 });
    noDialogWindow();
    // Answered as a person would: OK is the default button.
    const id = xtool(xvfb.display, 'xdotool', ['search', '--name', `^${docs.origin.replaceAll('.', '\\.')}$`]).trim().split('\n')[0];
    xtool(xvfb.display, 'xdotool', ['windowfocus', '--sync', id, 'key', 'Return']);
    const answer = await waitFor('the form to report', () => docReports[0], { timeout: 20000 });
    assert.deepEqual(answer, { confirmed: true });
    await waitFor('the dialog window gone', () => !windowNames(xvfb.display).includes(docs.origin));
    assert.equal((await s.invoke('get_ipc_state')).ok, true);
  });
});
