// Crash capture in the real program: each kind of crash, forced once the page is up
// (ZORVANE_TEST_CRASH), gives one minidump that lldb opens at the crashing frame, one fatal event
// with the dump at a loopback crash-report service, and ends the run's session as crashed; a clean
// run ends its session as exited.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { binary, freePort, launchApp, startXvfb, tempDir, updateFeed, waitFor } from './lib.mjs';

const KEY = '0123456789abcdef0123456789abcdef';

// One envelope: a JSON header line, then items, each a JSON header line and its payload (of the
// header's "length" in bytes, else up to the end of the line).
function parseEnvelope(body) {
  let at = 0;
  const line = () => {
    let end = body.indexOf(0x0a, at);
    if (end < 0) end = body.length;
    const text = body.subarray(at, end).toString('utf8');
    at = end + 1;
    return text;
  };
  const headers = JSON.parse(line());
  const items = [];
  while (at < body.length) {
    const text = line();
    if (!text.trim()) continue;
    const header = JSON.parse(text);
    let payload;
    if (typeof header.length === 'number') {
      payload = body.subarray(at, at + header.length);
      at += header.length + 1;
    } else {
      payload = Buffer.from(line());
    }
    items.push({ header, payload });
  }
  return { headers, items };
}

const json = (item) => JSON.parse(item.payload.toString('utf8'));

// The crash-report service: every envelope posted for its project, by the DSN's key.
async function captureServer() {
  const got = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        got.push({ key: /sentry_key=([0-9a-f]+)/.exec(req.headers['x-sentry-auth'] || '')?.[1], ...parseEnvelope(Buffer.concat(chunks)) });
      } catch {
        got.push({ unparsable: true });
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { got, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

const envelopesOf = (server, key) => server.got.filter((e) => e.key === key);
const sessionsOf = (envelopes) =>
  envelopes.flatMap((e) => e.items.filter((i) => i.header.type === 'session').map(json));

// Ends once no crash reporter of this run's temporary folder is left: everything it had to send
// has been sent by then.
async function reporterGone(tmp) {
  await waitFor('the crash reporter to end', () => {
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      let cmdline = '';
      try {
        cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      } catch {
        continue;
      }
      if (cmdline.includes(`--crash-reporter-server=${tmp}/`)) return false;
    }
    return true;
  }, { timeout: 20000, interval: 100 });
}

function lldb(dump) {
  return new Promise((resolve) => {
    execFile('lldb', ['--batch', '-c', dump, binary, '-o', 'process status', '-o', 'thread list', '-o', 'bt 16'],
      { timeout: 180000, maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) => resolve(`${stdout}\n${stderr}`));
  });
}

// The program on its own (no WebDriver), crashed as `kind` says once its page is up, or made to
// fail at the start-up step `failAt` names.
async function crashRun({ display, server, kind, failAt }) {
  const dir = tempDir('zorvane-crash-');
  const tmp = path.join(dir, 'tmp');
  // The service counts as running, so the page's start-up goes on to read the state.
  fs.mkdirSync(path.join(tmp, 'zorvane-services'), { recursive: true });
  fs.writeFileSync(path.join(tmp, 'zorvane-services', 'ZorvaneSvc'), '4\n');
  // A key per run tells the runs' envelopes apart on the shared service.
  const name = kind ?? `fail-${failAt}`;
  const key = Buffer.from(name.padEnd(16, '.')).toString('hex').slice(0, 32);
  const env = {
    ...process.env,
    DISPLAY: display,
    TMPDIR: tmp,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    ZORVANE_TEST_SENTRY_DSN: `http://${key}@127.0.0.1:${server.port}/42`,
    ...(kind ? { ZORVANE_TEST_CRASH: kind } : { ZORVANE_TEST_FAIL_AT: failAt }),
    ZORVANE_TEST_REQ_ENDPOINT: `tcp://127.0.0.1:${await freePort()}`,
    ZORVANE_TEST_SUB_ENDPOINT: `tcp://127.0.0.1:${await freePort()}`,
    ZORVANE_TEST_UPDATE_ENDPOINT: await updateFeed(),
  };
  delete env.WEBKIT_INSPECTOR_SERVER;
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  await reporterGone(tmp);
  // lldb runs here, side by side with the other runs, rather than in the test itself.
  const crashes = path.join(tmp, 'Crashes');
  const dumps = fs.existsSync(crashes) ? fs.readdirSync(crashes) : [];
  const lldbOut = dumps.length === 1 ? await lldb(path.join(crashes, dumps[0])) : '';
  return { dir, tmp, key, pid: child.pid, code, signal, stderr, lldbOut };
}

const kinds = [
  { kind: 'null-write', signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' },
  { kind: 'overflow-main', signal: 'SIGSEGV', frame: 'zorvane_forced_recursion' },
  { kind: 'overflow-thread', signal: 'SIGSEGV', frame: 'zorvane_forced_recursion' },
  { kind: 'overflow-library-thread', signal: 'SIGSEGV', frame: 'zorvane_forced_recursion' },
  { kind: 'abort', signal: 'SIGABRT', frame: 'zorvane_forced_abort' },
  { kind: 'sigbus', signal: 'SIGBUS', frame: 'zorvane_forced_bus_error' },
  { kind: 'exception', signal: 'SIGABRT', frame: 'zorvane_forced_throw' },
];

// Start-up failures: each ends the program with exit code 101 after these lines on standard
// error, and its fatal error goes out as a crash event with this message.
const exits = [
  {
    failAt: 'context',
    stderr: ['forced failure (ZORVANE_TEST_FAIL_AT=context)', 'failed to create the generated application context'],
    event: 'forced failure (ZORVANE_TEST_FAIL_AT=context)',
  },
  { failAt: 'window-config', stderr: ['no window config'], event: 'no window config' },
  {
    failAt: 'setup',
    stderr: ['Failed to setup app: error encountered during setup hook: forced failure (ZORVANE_TEST_FAIL_AT=setup)'],
    event: 'Failed to setup app: error encountered during setup hook: forced failure (ZORVANE_TEST_FAIL_AT=setup)',
  },
  {
    failAt: 'build',
    stderr: ['error while running application: forced failure (ZORVANE_TEST_FAIL_AT=build)'],
    event: 'error while running application: forced failure (ZORVANE_TEST_FAIL_AT=build)',
  },
];

describe('crash capture', () => {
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

  // The kinds run side by side, a few at a time.
  const runs = new Map();
  const runAll = async () => {
    const queue = [...kinds.map((k) => ({ kind: k.kind })), { kind: 'inline-fatal' }, ...exits.map((e) => ({ failAt: e.failAt }))];
    const worker = async () => {
      for (let run = queue.shift(); run; run = queue.shift())
        runs.set(run.kind ?? `fail-${run.failAt}`, await crashRun({ display: xvfb.display, server, ...run }));
    };
    await Promise.all([worker(), worker(), worker()]);
  };
  let ran = null;
  const runOf = async (kind) => {
    ran ??= runAll();
    await ran;
    return runs.get(kind);
  };

  for (const { kind, signal, frame } of kinds) {
    test(`${kind}: one minidump, one event with it, the run crashed`, async () => {
      const run = await runOf(kind);
      try {
        assert.equal(run.signal, signal, `ended by ${run.signal} (code ${run.code})\n${run.stderr}`);

        // One dump, 0600 in a 0700 folder.
        const crashes = path.join(run.tmp, 'Crashes');
        assert.equal(fs.statSync(crashes).mode & 0o777, 0o700);
        const dumps = fs.readdirSync(crashes);
        assert.equal(dumps.length, 1, dumps.join(' '));
        const dump = path.join(crashes, dumps[0]);
        assert.equal(fs.statSync(dump).mode & 0o777, 0o600);

        // One envelope with it, a fatal event without the reporter's mark.
        const envelopes = envelopesOf(server, run.key);
        const withDump = envelopes.filter((e) => e.items.some((i) => i.header.attachment_type === 'event.minidump'));
        assert.equal(withDump.length, 1);
        const attachment = withDump[0].items.find((i) => i.header.type === 'attachment');
        assert.equal(attachment.header.filename, dumps[0]);
        assert.ok(attachment.payload.equals(fs.readFileSync(dump)));
        const event = json(withDump[0].items.find((i) => i.header.type === 'event'));
        assert.equal(event.level, 'fatal');
        assert.equal(event.release, 'zorvane-ui@0.1.0');
        assert.equal(event.extra?.['event.process'], undefined);

        // One run: opened by the program, ended as crashed with the dump.
        const sessions = sessionsOf(envelopes);
        assert.deepEqual(sessions.map((s) => s.status), ['ok', 'crashed']);
        assert.equal(sessions[1].sid, sessions[0].sid);
        assert.equal(sessions[1].errors, 1);

        // lldb: the real process, the crashing thread selected, the crash's own frame named.
        const out = run.lldbOut;
        assert.match(out, new RegExp(`Process ${run.pid} stopped`), out);
        assert.match(out, new RegExp(`\\* thread #1: tid = \\d+, .*stop reason = signal ${signal}`), out);
        const bt = out.slice(out.indexOf('(lldb) bt'));
        assert.ok(bt.includes(frame), out);
      } finally {
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    });
  }

  // A fatal error is no native crash: its message goes out as a crash event, the program ends
  // with exit code 101, and no dump is written.
  test('inline-fatal: a fatal error of an inline command is one crash event, the run crashed', async () => {
    const run = await runOf('inline-fatal');
    try {
      assert.equal(run.code, 101, `${run.signal}\n${run.stderr}`);
      assert.match(run.stderr, /^poisoned lock: another task failed inside$/m);
      assert.equal(fs.existsSync(path.join(run.tmp, 'Crashes')), false);
      const envelopes = envelopesOf(server, run.key);
      const events = envelopes.flatMap((e) => e.items.filter((i) => i.header.type === 'event').map(json));
      assert.equal(events.length, 1);
      assert.equal(events[0].level, 'fatal');
      assert.equal(events[0].exception.values[0].value, 'poisoned lock: another task failed inside');
      const sessions = sessionsOf(envelopes);
      assert.deepEqual(sessions.map((s) => s.status), ['ok', 'crashed']);
      assert.equal(sessions[1].sid, sessions[0].sid);
    } finally {
      fs.rmSync(run.dir, { recursive: true, force: true });
    }
  });

  test('start-up failures: exit code 101, the message on standard error, one crash event', async () => {
    for (const { failAt, stderr, event } of exits) {
      const run = await runOf(`fail-${failAt}`);
      try {
        assert.equal(run.code, 101, `${failAt}: ${run.signal}\n${run.stderr}`);
        assert.ok(`\n${run.stderr}`.includes(`\n${stderr.join('\n')}\n`), `${failAt}:\n${run.stderr}`);
        assert.equal(fs.existsSync(path.join(run.tmp, 'Crashes')), false, failAt);
        const envelopes = envelopesOf(server, run.key);
        const events = envelopes.flatMap((e) => e.items.filter((i) => i.header.type === 'event').map(json));
        assert.equal(events.length, 1, failAt);
        assert.equal(events[0].level, 'fatal', failAt);
        assert.equal(events[0].exception.values[0].value, event, failAt);
        const sessions = sessionsOf(envelopes);
        assert.deepEqual(sessions.map((s) => s.status), ['ok', 'crashed'], failAt);
        assert.equal(sessions[1].sid, sessions[0].sid, failAt);
      } finally {
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    }
  });

  test('a clean run: one session, ended as exited', async () => {
    const key = 'feedfacefeedfacefeedfacefeedface';
    const app = await launchApp({
      display: xvfb.display,
      sim: null,
      env: { ZORVANE_TEST_SENTRY_DSN: `http://${key}@127.0.0.1:${server.port}/42` },
    });
    try {
      await app.session.closeWindow().catch(() => {});
      await waitFor('the exit', () => app.exitCode() !== null, { timeout: 20000 });
      assert.equal(app.exitCode(), 0);
      await reporterGone(path.join(app.dir, 'tmp'));
      const envelopes = envelopesOf(server, key);
      const sessions = sessionsOf(envelopes);
      assert.deepEqual(sessions.map((s) => s.status), ['ok', 'exited']);
      assert.equal(sessions[1].sid, sessions[0].sid);
      assert.equal(sessions[1].errors, 0);
      assert.equal(envelopes.filter((e) => e.items.some((i) => i.header.type === 'event')).length, 0);
    } finally {
      await app.stop();
    }
  });
});
