// The folders the program and its engine write for the user (data, cache, the engine's profile
// with its cookies and cached responses) are the user's alone: after a run with the submission
// form loaded (its answer sets a cookie, its page is cached), nothing under them can be read by
// anyone else, and a folder an earlier version left open is narrowed. A folder that, once links
// are followed, belongs to another user is not used at all: the program names it and stops.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, openSubmissionForm, runApp, startHttpsServer, startSessionSim, startXvfb, tempDir, waitFor } from './lib.mjs';

const APP_ID = 'com.velquor.zorvane-ui';

const FORM_PAGE = `<!doctype html><meta charset="utf-8"><title>Answer</title><body style="background:#fff">
<textarea></textarea>
<script>fetch('/report', { method: 'POST', body: '{}' });</script>`;

// Every entry under `dir` with its permission bits, as "0700 relative/path".
function modesUnder(dir) {
  const out = [];
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      const st = fs.lstatSync(full);
      if (st.isSymbolicLink()) continue;
      out.push(`${(st.mode & 0o777).toString(8).padStart(4, '0')} ${path.relative(dir, full)}`);
      if (st.isDirectory()) walk(full);
    }
  };
  const st = fs.statSync(dir);
  out.push(`${(st.mode & 0o777).toString(8).padStart(4, '0')} .`);
  walk(dir);
  return out;
}

describe('private folders', { timeout: 120000 }, () => {
  let xvfb;
  let form;
  let sim;
  let app;
  let formLoads = 0;
  before(async () => {
    xvfb = await startXvfb();
    form = await startHttpsServer('zorvane-private-', (req, res) => {
      if (req.method === 'GET' && req.url === '/form') {
        formLoads += 1;
        res.writeHead(200, {
          'content-type': 'text/html; charset=utf-8',
          'cache-control': 'max-age=3600',
          'set-cookie': 'candidate=secret-token; Max-Age=3600; Secure; HttpOnly',
        });
        res.end(FORM_PAGE);
        return;
      }
      res.writeHead(204);
      res.end();
    });
    sim = await startSessionSim({ formUrl: `${form.origin}/form` });
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
    form?.stop();
    await xvfb?.stop();
  });

  test('nothing under the data and cache folders is readable by others', async () => {
    // What an earlier version left: an open data folder with an open file in it.
    app = await launchApp({
      display: xvfb.display,
      sim,
      serviceState: 4,
      env: { ZORVANE_TEST_WEB_CERTIFICATE: form.cert },
      prepareHome(dir) {
        const data = path.join(dir, '.local/share', APP_ID);
        fs.mkdirSync(path.join(data, 'old'), { recursive: true, mode: 0o755 });
        fs.writeFileSync(path.join(data, 'old', 'notes.txt'), 'x', { mode: 0o644 });
        fs.chmodSync(data, 0o755);
      },
    });
    const s = app.session;
    await openSubmissionForm(s);
    await waitFor('the form page', () => formLoads > 0, { timeout: 20000 });
    // The engine stores the form's response (with its Set-Cookie header) in its disk cache.
    const cached = / WebKitCache\/Version \d+\/Records\/.+\//;
    await waitFor('the cached response', () => modesUnder(path.join(app.home, '.cache', APP_ID)).some((e) => cached.test(e)), {
      timeout: 20000,
    });
    // The engine writes its cache and cookies on the way out.
    await s.closeWindow().catch(() => {});
    await waitFor('the exit', () => app.exitCode() !== null, { timeout: 20000 });

    const folders = [path.join(app.home, '.local/share', APP_ID), path.join(app.home, '.cache', APP_ID)];
    const entries = folders.flatMap((f) => modesUnder(f).map((line) => `${line} (${path.relative(app.home, f)})`));
    // The form's response was stored: the check covers the engine's own files.
    assert.ok(entries.some((e) => cached.test(e)), entries.join('\n'));
    assert.ok(entries.some((e) => e.includes('old/notes.txt')), entries.join('\n'));
    const open = entries.filter((e) => {
      const mode = parseInt(e.slice(0, 4), 8);
      return (mode & 0o077) !== 0;
    });
    assert.deepEqual(open, [], entries.join('\n'));
  });

  // Another user's open folder (nobody's, 0777), which the user's folder links into: whoever
  // owns it could read the cookies or put their own in place.
  for (const [what, base] of [
    ['data', '.local/share'],
    ['cache', '.cache'],
    ['config', '.config'],
  ]) {
    test(`a ${what} folder that links into another user's folder is not used`, async () => {
      const home = tempDir('zorvane-foreign-home-');
      const foreign = tempDir('zorvane-foreign-');
      try {
        fs.chmodSync(foreign, 0o777);
        fs.chownSync(foreign, 65534, 65534);
        const link = path.join(home, base, APP_ID);
        fs.mkdirSync(path.dirname(link), { recursive: true });
        fs.symlinkSync(foreign, link);
        const run = await runApp({
          env: {
            DISPLAY: xvfb.display,
            HOME: home,
            XDG_DATA_HOME: path.join(home, '.local/share'),
            XDG_CACHE_HOME: path.join(home, '.cache'),
            XDG_CONFIG_HOME: path.join(home, '.config'),
          },
        });
        assert.equal(run.code, 101, run.stderr);
        assert.match(
          run.stderr,
          new RegExp(
            `the ${what} folder ${link} \\(${foreign} after links\\) belongs to user 65534, not to this user \\(${process.geteuid()}\\); ` +
              'its owner could read or replace the cookies and page storage kept there, so it is not used',
          ),
        );
        assert.deepEqual(fs.readdirSync(foreign), []);
      } finally {
        fs.rmSync(home, { recursive: true, force: true });
        fs.rmSync(foreign, { recursive: true, force: true });
      }
    });
  }
});
