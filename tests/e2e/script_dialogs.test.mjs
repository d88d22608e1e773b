// Script dialogs: the main window shows none (a document it shows must not speak in the app's
// name), whatever opens one there, an attachment's PDF script or a frame, and its log of them
// stays short; the submission form's own dialogs are shown, titled with the form's origin, but
// never take the window away from the candidate. The real program, a PDF and a form served over
// https on loopback, a frame on "localhost", the X window list of the virtual display.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchApp, sleep, startHttpsServer, startSessionSim, startXvfb, waitFor, xtool } from './lib.mjs';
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

// Every page of the form server goes where the test sends it next (`/next` names a case).
const FOLLOW = `<script>
  setInterval(async () => {
    const next = await fetch('/next');
    if (next.status === 200) location.href = '/case/' + (await next.text());
  }, 150);
</script>`;
// What a page reports carries the run of the case it belongs to (the query of its address).
const report = (what) => `fetch('/report', { method: 'POST', body: JSON.stringify({ run: location.search, ...${what} }) })`;
const page = (script) => ({
  type: 'text/html; charset=utf-8',
  body: `<!doctype html><meta charset="utf-8"><title>Answer</title><body style="background:#fff">${FOLLOW}<script>${script}</script>`,
});
const FORM_PAGES = {
  // A form that asks before it submits, and reports the answer.
  '/form': page(`setTimeout(() => ${report("{ confirmed: confirm('Submit?') }")}, 300);`),
  '/case/alert': page(`alert('Read the question again.'); ${report('{ alerted: true }')};`),
  // A frame of another origin (the same server by another name) asks.
  '/case/frame': page(
    "const f = document.createElement('iframe'); f.src = `https://localhost:${location.port}/framed${location.search}`; document.body.appendChild(f);",
  ),
  '/framed': { type: 'text/html; charset=utf-8', body: `<!doctype html><script>alert('Your time is up.'); ${report('{ frameAlerted: true }')};</script>` },
  // The same frame, with the alert of a frame of its own made for the purpose.
  '/case/blank': page(
    "const f = document.createElement('iframe'); f.src = `https://localhost:${location.port}/framed-blank${location.search}`; document.body.appendChild(f);",
  ),
  '/framed-blank': { type: 'text/html; charset=utf-8', body: `<!doctype html><body><script>const b = document.createElement('iframe'); document.body.appendChild(b); b.contentWindow.alert('Your time is up.'); ${report('{ frameAlerted: true }')};</script>` },
  '/case/loop': page(`for (let i = 1; i <= 40; i++) alert('Question ' + i); ${report('{ looped: true }')};`),
};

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
  const formCases = [];
  before(async () => {
    xvfb = await startXvfb();
    const pages = reportingHandler({ '/notice.pdf': { type: 'application/pdf', body: alertingPdf() }, ...FORM_PAGES }, docReports);
    docs = await startHttpsServer('zorvane-dialogs-', (req, res) => {
      if (req.url !== '/next') return pages(req, res);
      res.writeHead(formCases.length ? 200 : 204);
      res.end(formCases.shift());
    });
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

  // The log's lines of dismissed dialogs of the main view: one per dialog, or a count of them.
  const dismissedLines = () =>
    app.log().match(/^(a script dialog \(\w+\) in web view main was dismissed unseen|\d+ more script dialogs in web view main were dismissed unseen)$/gm) ?? [];
  const dialogsIn = (lines) => lines.reduce((n, l) => n + (Number(/^(\d+) more/.exec(l)?.[1]) || 1), 0);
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
    assert.equal(lines[0], 'a script dialog (alert) in web view main was dismissed unseen');
    assert.equal(await openAlert(), null);
    noDialogWindow();
    assert.equal((await s.invoke('get_ipc_state')).ok, true);
  });

  test('a frame in the main window gets every dialog answered as dismissed, unseen', async () => {
    // A second without a dismissed dialog: the next one gets a line of its own.
    await sleep(2100);
    const before = dismissedLines().length;
    await s.execute(
      "const f = document.createElement('iframe'); f.src = arguments[0]; f.style.width = '10px'; f.style.height = '10px'; document.body.appendChild(f);",
      [`${frameSite.origin}/asking`],
    );
    const answers = await waitFor('the frame to report', () => frameSite.reports[0], { timeout: 20000 });
    assert.deepEqual(answers, { alert: true, confirm: false, prompt: null });
    // The two within the same second are counted, not written one by one.
    await waitFor('the count of those left out', () => dismissedLines().length >= before + 2, { timeout: 3000 });
    assert.deepEqual(dismissedLines().slice(before), [
      'a script dialog (alert) in web view main was dismissed unseen',
      '2 more script dialogs in web view main were dismissed unseen',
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
    assert.deepEqual(answer, { run: '', confirmed: true });
    await waitFor('the dialog window gone', () => !windowNames(xvfb.display).includes(docs.origin));
    assert.equal((await s.invoke('get_ipc_state')).ok, true);
  });

  // The submission form's dialog windows are titled with its origin.
  const formDialogs = () => xtool(xvfb.display, 'xdotool', ['search', '--name', `^${docs.origin.replaceAll('.', '\\.')}$`]).trim().split('\n');
  const openFormDialogs = () => {
    try {
      return formDialogs();
    } catch {
      return []; // xdotool ends with 1 when nothing matches
    }
  };
  const clickTab = async (label) => {
    const [x, y] = await s.execute(
      "const r = [...document.querySelectorAll('.sidebar-tab')].find((b) => b.textContent === arguments[0]).getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];",
      [label],
    );
    xtool(xvfb.display, 'xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  };
  const selectTab = (label) =>
    s.execute("[...document.querySelectorAll('.sidebar-tab')].find((b) => b.textContent === arguments[0]).click();", [label]);
  // Whatever an earlier row left open is answered first.
  const answerOpenDialogs = () => {
    for (const id of openFormDialogs()) xtool(xvfb.display, 'xdotool', ['windowfocus', '--sync', id, 'key', 'Return']);
  };
  const activeTab = () => s.execute("const t = document.querySelector('.sidebar-tab-active'); return t && t.textContent;");
  // The form page goes to a case; its report, once there is one.
  let runs = 0;
  const runCase = (name) => {
    const run = `?${++runs}`;
    formCases.push(`${name}${run}`);
    return () => docReports.find((r) => r.run === run);
  };

  test('the sidebar answers a click while a form dialog is open, and the dialog goes with the form', async () => {
    const reported = runCase('alert');
    await waitFor('the dialog window', () => openFormDialogs().length === 1, { timeout: 20000 });
    await clickTab('Details');
    await waitFor('Details selected', async () => (await activeTab()) === 'Details', { timeout: 5000 });
    assert.equal((await waitFor('the alert to return', reported)).alerted, true);
    await waitFor('the dialog window gone', () => openFormDialogs().length === 0);
  });

  test('the hidden form gets its dialogs answered as dismissed, unseen', async () => {
    answerOpenDialogs();
    await selectTab('Details');
    const reported = runCase('alert');
    let shown = false;
    await waitFor('the alert to return', () => {
      shown ||= openFormDialogs().length > 0;
      return reported();
    });
    assert.equal(shown, false);
    assert.match(app.log(), /^a script dialog \(alert\) in web view submission-form was dismissed unseen: its view is hidden$/m);
  });

  test('a form asking for dialogs in a loop gets three shown, the rest of its load none', async () => {
    answerOpenDialogs();
    await selectTab('Submit');
    await waitFor('Submit selected', async () => (await activeTab()) === 'Submit');
    const reported = runCase('loop');
    // Each one answered with Return as soon as it shows; ten would be a lock-out.
    const shown = new Set();
    await waitFor(
      'the loop to end',
      () => {
        for (const id of openFormDialogs()) {
          if (shown.has(id)) continue;
          shown.add(id);
          xtool(xvfb.display, 'xdotool', ['windowfocus', '--sync', id, 'key', 'Return']);
        }
        return reported() || shown.size >= 10;
      },
      { timeout: 30000 },
    );
    assert.equal(shown.size, 3);
    assert.deepEqual(openFormDialogs(), []);
  });

  for (const { name, asks } of [
    { name: 'frame', asks: 'a frame of another origin in the form calls alert' },
    { name: 'blank', asks: 'that frame calls the alert of an empty frame it made' },
  ]) {
    test(`${asks}: the dialog is titled with that frame's origin`, async () => {
      answerOpenDialogs();
      const reported = runCase(name);
      const frameOrigin = docs.origin.replace('127.0.0.1', 'localhost');
      let formTitled = false;
      const id = await waitFor('the dialog window', () => {
        formTitled ||= openFormDialogs().length > 0;
        return xtool(xvfb.display, 'xdotool', ['search', '--name', `^${frameOrigin.replaceAll('.', '\\.')}$`]).trim();
      });
      assert.equal(formTitled, false);
      xtool(xvfb.display, 'xdotool', ['windowfocus', '--sync', id, 'key', 'Return']);
      await waitFor('the alert to return', reported);
    });
  }

  test('10,000 alerts in the main view give about one log line a second, with the count of the rest', async () => {
    const before = dismissedLines().length;
    const started = Date.now();
    await s.execute("setTimeout(() => { for (let i = 0; i < 10000; i++) alert('Your session has ended.'); window.alertsDone = true; });");
    await waitFor('the alerts to return', () => s.execute('return window.alertsDone === true;'), { timeout: 60000 });
    const seconds = (Date.now() - started) / 1000;
    await waitFor('every dialog counted', () => dialogsIn(dismissedLines().slice(before)) >= 10000, { timeout: 3000 });
    const lines = dismissedLines().slice(before);
    assert.equal(dialogsIn(lines), 10000);
    assert.ok(lines.length <= Math.ceil(seconds) + 2, `${lines.length} lines in ${seconds} s`);
  });
});
