// Crash capture in the real program: each kind of crash, forced once the page is up
// (ZORVANE_TEST_CRASH), gives one minidump that lldb opens at the crashing frame, one fatal event
// with the dump at a loopback crash-report service, and ends the run's session as crashed; a clean
// run ends its session as exited. Beside them: what the reporter copy's death, a stopped program,
// a forked child, a crash on the way out and the service's rate limit make of a run.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { envelopesOf, json, keyOf, sessionsOf, withDisplayAndCaptureService } from './capture_service.mjs';
import { pidsIn } from './memory.mjs';
import { binary, freePort, launchApp, sleep, tempDir, updateFeed, waitFor } from './lib.mjs';

// The live crash reporters of this run's temporary folder.
function reportersOf(tmp) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(`--crash-reporter-server=${tmp}/`)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

// Ends once no crash reporter of this run's temporary folder is left: everything it had to send
// has been sent by then.
async function reporterGone(tmp) {
  await waitFor('the crash reporter to end', () => reportersOf(tmp).length === 0, { timeout: 20000, interval: 100 });
}

// Ends once no process of the run is left: the engine's helper processes follow the program a
// little later and write their caches into the run's folder until they have ended.
async function runGone(tmp) {
  await waitFor('the run\'s processes to end', () => pidsIn(tmp).length === 0, { timeout: 20000, interval: 100 });
}

// Kills the run's reporter and waits for the program to start another; gives both pids.
async function killReporter(tmp) {
  const [killed] = await waitFor('the crash reporter', () => {
    const now = reportersOf(tmp);
    return now.length === 1 && now;
  });
  process.kill(killed, 'SIGKILL');
  const [next] = await waitFor('another crash reporter', () => {
    const now = reportersOf(tmp).filter((p) => p !== killed);
    return now.length === 1 && now;
  });
  return { killed, next };
}

function lldb(dump) {
  return new Promise((resolve) => {
    execFile('lldb', ['--batch', '-c', dump, binary, '-o', 'process status', '-o', 'thread list', '-o', 'bt 40'],
      { timeout: 180000, maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) => resolve(`${stdout}\n${stderr}`));
  });
}

// The program on its own (no WebDriver), crashed as `kind` says once its page is up, or made to
// fail at start-up by `env`. `during` acts on the running program (its pid and temporary folder)
// while the run waits for its end; what it gives is kept.
async function crashRun({ display, server, name, kind, env: extraEnv = {}, limited = false, prepare, during }) {
  const dir = tempDir('zorvane-crash-');
  const tmp = path.join(dir, 'tmp');
  // The service counts as running, so the page's start-up goes on to read the state.
  fs.mkdirSync(path.join(tmp, 'zorvane-services'), { recursive: true });
  fs.writeFileSync(path.join(tmp, 'zorvane-services', 'ZorvaneSvc'), '4\n');
  const prepared = prepare ? await prepare({ dir, tmp }) : undefined;
  // A key per run tells the runs' envelopes apart on the shared service.
  const key = keyOf(name);
  if (limited) server.limited.add(key);
  const env = {
    ...process.env,
    DISPLAY: display,
    TMPDIR: tmp,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    ZORVANE_TEST_SENTRY_DSN: `http://${key}@127.0.0.1:${server.port}/42`,
    ...(kind ? { ZORVANE_TEST_CRASH: kind } : {}),
    ZORVANE_TEST_REQ_ENDPOINT: `tcp://127.0.0.1:${await freePort()}`,
    ZORVANE_TEST_SUB_ENDPOINT: `tcp://127.0.0.1:${await freePort()}`,
    ZORVANE_TEST_UPDATE_ENDPOINT: await updateFeed(),
    ...extraEnv,
  };
  delete env.WEBKIT_INSPECTOR_SERVER;
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = once(child, 'exit');
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  let seen;
  if (during) {
    seen = await during({ pid: child.pid, tmp, stderr: () => stderr, prepared }).catch((error) => {
      child.kill('SIGKILL');
      return { error };
    });
  }
  const [code, signal] = await exited;
  clearTimeout(timer);
  await reporterGone(tmp);
  const ended = Date.now();
  await runGone(tmp);
  // lldb runs here, side by side with the other runs, rather than in the test itself.
  const crashes = path.join(tmp, 'Crashes');
  const dumps = fs.existsSync(crashes) ? fs.readdirSync(crashes) : [];
  const lldbOut = dumps.length === 1 ? await lldb(path.join(crashes, dumps[0])) : '';
  return { dir, tmp, key, pid: child.pid, code, signal, stderr, lldbOut, seen, ended };
}

const kinds = [
  { kind: 'null-write', signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' },
  { kind: 'overflow-main', signal: 'SIGSEGV', frame: 'zorvane_forced_recursion' },
  { kind: 'overflow-thread', signal: 'SIGSEGV', frame: 'zorvane_forced_recursion' },
  { kind: 'overflow-library-thread', signal: 'SIGSEGV', frame: 'zorvane_forced_recursion' },
  { kind: 'abort', signal: 'SIGABRT', frame: 'zorvane_forced_abort' },
  { kind: 'sigbus', signal: 'SIGBUS', frame: 'zorvane_forced_bus_error' },
  { kind: 'exception', signal: 'SIGABRT', frame: 'zorvane_forced_throw' },
  // A library resets SIGSEGV to its default with the C library's signal functions first.
  { kind: 'signal-reset', signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' },
  // Before the link to the reporter exists: the handler connects itself.
  { kind: 'after-reporter-spawn', signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' },
];

// Start-up failures: each ends the program with exit code 101 after these lines on standard
// error, and its fatal error goes out as a crash event with this message.
const exits = [
  {
    name: 'bridge-create',
    env: { ZORVANE_TEST_FAIL_BRIDGE_CREATE: '1' },
    stderr: ['Failed to create ZMQ bridge: "forced failure (ZORVANE_TEST_FAIL_BRIDGE_CREATE)"'],
    event: 'Failed to create ZMQ bridge: "forced failure (ZORVANE_TEST_FAIL_BRIDGE_CREATE)"',
  },
  {
    name: 'bridge-start',
    env: { ZORVANE_TEST_REQ_ENDPOINT: 'tcp://' },
    stderr: ['Failed to start ZMQ bridge: "REQ connect: Invalid argument"'],
    event: 'Failed to start ZMQ bridge: "REQ connect: Invalid argument"',
  },
  {
    name: 'context',
    env: { ZORVANE_TEST_FAIL_AT: 'context' },
    stderr: ['forced failure (ZORVANE_TEST_FAIL_AT=context)', 'failed to create the generated application context'],
    event: 'forced failure (ZORVANE_TEST_FAIL_AT=context)',
  },
  { name: 'window-config', env: { ZORVANE_TEST_FAIL_AT: 'window-config' }, stderr: ['no window config'], event: 'no window config' },
  {
    name: 'setup',
    env: { ZORVANE_TEST_FAIL_AT: 'setup' },
    stderr: ['Failed to setup app: error encountered during setup hook: forced failure (ZORVANE_TEST_FAIL_AT=setup)'],
    event: 'Failed to setup app: error encountered during setup hook: forced failure (ZORVANE_TEST_FAIL_AT=setup)',
  },
  {
    name: 'build',
    env: { ZORVANE_TEST_FAIL_AT: 'build' },
    stderr: ['error while running application: forced failure (ZORVANE_TEST_FAIL_AT=build)'],
    event: 'error while running application: forced failure (ZORVANE_TEST_FAIL_AT=build)',
  },
];

// Waits until the program says its crash on SIGUSR2 is armed (the page is up).
const armed = (ctx) => waitFor('the armed crash', () => ctx.stderr().includes('forced crash: armed for SIGUSR2'), { timeout: 30000 });

// What happens to the program between its start and a null write on its main thread (SIGUSR2).
const ordeals = [
  {
    name: 'reporter killed, then a null write',
    async during(ctx) {
      await armed(ctx);
      const reporters = await killReporter(ctx.tmp);
      process.kill(ctx.pid, 'SIGUSR2');
      return reporters;
    },
    check(run) {
      assert.match(run.stderr, new RegExp(`^crash reporter ${run.seen.killed} ended; starting another \\(1 of 5\\)$`, 'm'));
    },
  },
  {
    name: 'main stopped 10 s, resumed, then a null write',
    async during(ctx) {
      await armed(ctx);
      const [reporter] = reportersOf(ctx.tmp);
      process.kill(ctx.pid, 'SIGSTOP');
      await sleep(10000);
      const whileStopped = { reporterAlive: reportersOf(ctx.tmp).includes(reporter), sessions: this.sessionsSoFar() };
      process.kill(ctx.pid, 'SIGCONT');
      process.kill(ctx.pid, 'SIGUSR2');
      return whileStopped;
    },
    check(run) {
      assert.equal(run.seen.reporterAlive, true);
      assert.deepEqual(run.seen.sessions, ['ok']);
    },
  },
];

// One minidump that lldb opens at `frame`, one fatal event with it, and the run crashed.
function assertCrashReported(server, run, { signal, frame }) {
  assert.equal(run.signal, signal, `ended by ${run.signal} (code ${run.code})\n${run.stderr}`);

  // One dump, 0600 in a 0700 folder.
  const crashes = path.join(run.tmp, 'Crashes');
  assert.ok(fs.existsSync(crashes), `no dump\n${run.stderr}`);
  assert.equal(fs.statSync(crashes).mode & 0o777, 0o700);
  const dumps = fs.readdirSync(crashes);
  assert.equal(dumps.length, 1, dumps.join(' '));
  const dump = path.join(crashes, dumps[0]);
  assert.equal(fs.statSync(dump).mode & 0o777, 0o600);

  // One envelope with it, a fatal event without the reporter's mark.
  const envelopes = envelopesOf(server, run.key);
  const withDump = envelopes.filter((e) => e.items.some((i) => i.header.attachment_type === 'event.minidump'));
  assert.equal(withDump.length, 1);
  assert.equal(envelopes.filter((e) => e.items.some((i) => i.header.type === 'event')).length, 1);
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
}

describe('crash capture', () => {
  let xvfb;
  let server;
  withDisplayAndCaptureService((started) => ({ xvfb, server } = started));

  // The runs go side by side, a few at a time.
  const runs = new Map();
  const runAll = async () => {
    const queue = [
      // The longest first.
      ...ordeals.map((o) => ({
        name: o.name,
        kind: 'null-write-on-sigusr2',
        during: o.during.bind({ sessionsSoFar: () => sessionsOf(envelopesOf(server, keyOf(o.name))).map((s) => s.status) }),
      })),
      { name: 'rate-limited', kind: 'null-write', limited: true },
      ...kinds.map((k) => ({ name: k.kind, kind: k.kind })),
      { name: 'inline-fatal', kind: 'inline-fatal' },
      ...exits.map((e) => ({ name: `fail-${e.name}`, env: e.env })),
    ];
    const worker = async () => {
      for (let run = queue.shift(); run; run = queue.shift()) runs.set(run.name, await crashRun({ display: xvfb.display, server, ...run }));
    };
    await Promise.all([worker(), worker(), worker()]);
  };
  let ran = null;
  const runOf = async (name) => {
    ran ??= runAll();
    await ran;
    return runs.get(name);
  };

  for (const { kind, signal, frame } of kinds) {
    test(`${kind}: one minidump, one event with it, the run crashed`, async () => {
      const run = await runOf(kind);
      try {
        assertCrashReported(server, run, { signal, frame });
        // An overflow's dump keeps the stack above the fault: lldb unwinds through the recursion.
        if (kind.startsWith('overflow-')) {
          const bt = run.lldbOut.slice(run.lldbOut.indexOf('(lldb) bt'));
          const depth = bt.split('\n').filter((l) => /frame #\d+:/.test(l) && l.includes(frame)).length;
          assert.ok(depth >= 20, `${depth} frames of ${frame}\n${run.lldbOut}`);
        }
      } finally {
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    });
  }

  for (const { name, check } of ordeals) {
    test(`${name}: one minidump, one event with it, the run crashed`, async () => {
      const run = await runOf(name);
      try {
        if (run.seen?.error) throw run.seen.error;
        check(run);
        assertCrashReported(server, run, { signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' });
      } finally {
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    });
  }

  // The service answered the program's first post 429 with Retry-After: 60; the crash that
  // follows is dumped, and neither process posts again. Both have ended well within the 60 s,
  // so nothing can come later either.
  test('429 with Retry-After: 60 on the first post, then a crash: no post from either process within the 60 s', async () => {
    const run = await runOf('rate-limited');
    try {
      assert.equal(run.signal, 'SIGSEGV', `${run.code}\n${run.stderr}`);
      assert.equal(fs.readdirSync(path.join(run.tmp, 'Crashes')).length, 1);
      const posts = envelopesOf(server, run.key);
      assert.equal(posts.length, 1, JSON.stringify(posts.map((p) => p.items.map((i) => i.header.type))));
      assert.deepEqual(sessionsOf(posts).map((s) => s.status), ['ok']);
      assert.ok(run.ended - posts[0].at < 60000, `the run ended ${run.ended - posts[0].at} ms after the 429`);
    } finally {
      fs.rmSync(run.dir, { recursive: true, force: true });
    }
  });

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
    for (const { name, stderr, event } of exits) {
      const run = await runOf(`fail-${name}`);
      try {
        assert.equal(run.code, 101, `${name}: ${run.signal}\n${run.stderr}`);
        assert.ok(`\n${run.stderr}`.includes(`\n${stderr.join('\n')}\n`), `${name}:\n${run.stderr}`);
        assert.equal(fs.existsSync(path.join(run.tmp, 'Crashes')), false, name);
        const envelopes = envelopesOf(server, run.key);
        const events = envelopes.flatMap((e) => e.items.filter((i) => i.header.type === 'event').map(json));
        assert.equal(events.length, 1, name);
        assert.equal(events[0].level, 'fatal', name);
        assert.equal(events[0].exception.values[0].value, event, name);
        const sessions = sessionsOf(envelopes);
        assert.deepEqual(sessions.map((s) => s.status), ['ok', 'crashed'], name);
        assert.equal(sessions[1].sid, sessions[0].sid, name);
      } finally {
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    }
  });

  // Runs that end by closing the window (through WebDriver): how the run ends, and the dumps and
  // events it leaves.
  const closes = [
    { name: 'a clean run', code: 0, sessions: ['ok', 'exited'], dumps: 0 },
    {
      name: 'reporter killed, then a clean close',
      before: (app) => killReporter(path.join(app.dir, 'tmp')),
      code: 0,
      sessions: ['ok', 'exited'],
      dumps: 0,
    },
    {
      name: 'a forked child crashes, then the main process exits cleanly',
      crash: 'forked-child',
      before: (app) => waitFor('the forked child\'s end', () => /^forced crash: forked child \d+ ended by signal 11$/m.test(app.log()), { timeout: 30000 }),
      code: 0,
      sessions: ['ok', 'exited'],
      dumps: 0,
    },
    { name: 'a crash inside the exit path after the window closed', crash: 'exit-path', code: 128 + 11, sessions: ['ok', 'crashed'], dumps: 1 },
  ];
  for (const { name, crash, before: act, code, sessions: ended, dumps } of closes) {
    test(`${name}: the run ${ended[1]}, ${dumps} dump${dumps === 1 ? '' : 's'}`, async () => {
      const key = keyOf(`close ${name}`);
      const app = await launchApp({
        display: xvfb.display,
        sim: null,
        env: { ZORVANE_TEST_SENTRY_DSN: `http://${key}@127.0.0.1:${server.port}/42`, ...(crash ? { ZORVANE_TEST_CRASH: crash } : {}) },
      });
      try {
        if (act) await act(app);
        await app.session.closeWindow().catch(() => {});
        await waitFor('the exit', () => app.exitCode() !== null, { timeout: 20000 });
        assert.equal(app.exitCode(), code, app.log());
        const tmp = path.join(app.dir, 'tmp');
        await reporterGone(tmp);
        const envelopes = envelopesOf(server, key);
        const sessions = sessionsOf(envelopes);
        assert.deepEqual(sessions.map((s) => s.status), ended, app.log());
        assert.equal(sessions[1].sid, sessions[0].sid);
        assert.equal(sessions[1].errors, dumps);
        const crashes = path.join(tmp, 'Crashes');
        assert.equal(fs.existsSync(crashes) ? fs.readdirSync(crashes).length : 0, dumps);
        const events = envelopes.filter((e) => e.items.some((i) => i.header.type === 'event'));
        assert.equal(events.length, dumps);
        for (const e of events) assert.ok(e.items.some((i) => i.header.attachment_type === 'event.minidump'));
      } finally {
        await app.stop();
      }
    });
  }

  // A library the program never saw (LD_PRELOAD) sets a one-shot SIGSEGV handler as the event loop
  // starts, the way its `with` says; the handler writes a line and returns. It runs once, and the
  // fault it returns to is reported like any crash.
  const oneShotLibrary = path.join(path.dirname(binary), 'tests/one_shot_handler/libone_shot_handler.so');
  const oneShotHandlers = [
    { name: 'sysv_signal one-shot handler', with: 'sysv_signal' },
    { name: 'sigaction SA_RESETHAND one-shot handler', with: 'sigaction' },
  ];
  for (const { name, with: setWith } of oneShotHandlers) {
    test(`${name}, then a null write: the handler runs once, one minidump, the run crashed`, async () => {
      const run = await crashRun({
        display: xvfb.display,
        server,
        name,
        kind: 'null-write',
        env: { LD_PRELOAD: oneShotLibrary, ONE_SHOT_HANDLER_SET_WITH: setWith },
      });
      try {
        assert.equal(run.stderr.match(/^one-shot handler: SIGSEGV$/gm)?.length, 1, run.stderr);
        assertCrashReported(server, run, { signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' });
      } finally {
        fs.rmSync(run.dir, { recursive: true, force: true });
      }
    });
  }

  // SIGTERM (a logout, a system shutdown) once the page is up (the armed crash says so; it is
  // never set off): the run ends exited, with no dump and no event, and the process as SIGTERM
  // ends it.
  test('SIGTERM to the main process: the run exited, the process ended by SIGTERM', async () => {
    const run = await crashRun({
      display: xvfb.display,
      server,
      name: 'SIGTERM to the main process',
      kind: 'null-write-on-sigusr2',
      async during(ctx) {
        await armed(ctx);
        process.kill(ctx.pid, 'SIGTERM');
      },
    });
    try {
      if (run.seen?.error) throw run.seen.error;
      assert.equal(run.signal, 'SIGTERM', `code ${run.code}\n${run.stderr}`);
      const envelopes = envelopesOf(server, run.key);
      const sessions = sessionsOf(envelopes);
      assert.deepEqual(sessions.map((s) => s.status), ['ok', 'exited'], run.stderr);
      assert.equal(sessions[1].sid, sessions[0].sid);
      assert.equal(sessions[1].errors, 0);
      assert.equal(envelopes.filter((e) => e.items.some((i) => i.header.type === 'event')).length, 0);
      assert.equal(fs.existsSync(path.join(run.tmp, 'Crashes')), false);
    } finally {
      fs.rmSync(run.dir, { recursive: true, force: true });
    }
  });
});

// Another local user (nobody) that watches the process list and creates each reporter's socket
// path it sees under `tmp` before the reporter binds it: a symlink for the first, a socket of its
// own for the ones after. Prints one line per attempt: "squatted <path>" or "refused <code>".
const squatterScript = `
const fs = require('node:fs');
const net = require('node:net');
const tmp = process.env.SQUAT_UNDER;
const tried = new Set();
const attempt = (name) => {
  if (tried.size === 1) {
    try {
      fs.symlinkSync('/nonexistent', name);
      console.log('squatted ' + name);
    } catch (e) {
      console.log('refused ' + e.code);
    }
    return;
  }
  const server = net.createServer();
  server.on('error', (e) => console.log('refused ' + e.code));
  server.listen(name, () => console.log('squatted ' + name));
};
const look = () => {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let args;
    try {
      args = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split('\\0');
    } catch {
      continue;
    }
    const arg = args.find((a) => a.startsWith('--crash-reporter-server=' + tmp + '/'));
    const name = arg && arg.slice(arg.indexOf('=') + 1);
    if (name && !tried.has(name)) {
      tried.add(name);
      attempt(name);
    }
  }
  setTimeout(look, 3);
};
look();
`;

function startSquatter(tmp) {
  const squatter = spawn('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', squatterScript], {
    cwd: '/',
    env: { PATH: process.env.PATH, SQUAT_UNDER: tmp },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  squatter.stdout.on('data', (d) => (out += d));
  return { lines: () => out.split('\n').filter(Boolean), stop: () => squatter.kill('SIGKILL') };
}

describe('crash capture that nobody else can switch off', () => {
  let xvfb;
  let server;
  withDisplayAndCaptureService((started) => ({ xvfb, server } = started));

  const asAnotherUser = process.getuid() === 0 ? false : 'acting as another local user needs root';
  const rows = [
    {
      // The temporary folder is shared like /tmp; the squatter watches from the start.
      name: 'another user takes the socket path first (a symlink, then a socket of theirs)',
      skip: asAnotherUser,
      prepare({ dir, tmp }) {
        fs.chmodSync(dir, 0o755);
        fs.chmodSync(tmp, 0o1777);
        return startSquatter(tmp);
      },
      async during(ctx) {
        try {
          await armed(ctx);
          await killReporter(ctx.tmp);
          await waitFor('the squatter\'s second attempt', () => ctx.prepared.lines().length >= 2, { timeout: 10000, interval: 50 });
          await armed(ctx);
          process.kill(ctx.pid, 'SIGUSR2');
          return { squatter: ctx.prepared.lines() };
        } finally {
          ctx.prepared.stop();
        }
      },
      check(run) {
        assert.deepEqual(run.seen.squatter, ['refused EACCES', 'refused EACCES']);
        assertCrashReported(server, run, { signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' });
      },
    },
    {
      // Stopped before its reporter can listen, and longer than a reporter once waited for it.
      name: 'main stopped 8 s as its reporter starts, resumed, then a null write',
      async during(ctx) {
        await waitFor('the crash reporter', () => reportersOf(ctx.tmp).length === 1, { timeout: 10000, interval: 2 });
        process.kill(ctx.pid, 'SIGSTOP');
        await sleep(8000);
        process.kill(ctx.pid, 'SIGCONT');
        await armed(ctx);
        process.kill(ctx.pid, 'SIGUSR2');
        return {};
      },
      check(run) {
        assertCrashReported(server, run, { signal: 'SIGSEGV', frame: 'zorvane_forced_null_write' });
      },
    },
    {
      // The crash waits for its dump in vain and takes its course; the reporter reads the request
      // only once it runs again, when the main process is gone.
      name: 'reporter stopped, a null write, reporter resumed',
      async during(ctx) {
        await armed(ctx);
        const [reporter] = reportersOf(ctx.tmp);
        process.kill(reporter, 'SIGSTOP');
        process.kill(ctx.pid, 'SIGUSR2');
        await waitFor('the main process\'s end', () => !fs.existsSync(`/proc/${ctx.pid}`), { timeout: 30000 });
        process.kill(reporter, 'SIGCONT');
        const resumed = Date.now();
        await waitFor('the resumed reporter\'s end', () => !fs.existsSync(`/proc/${reporter}`), { timeout: 10000, interval: 50 });
        return { goneAfter: Date.now() - resumed };
      },
      check(run) {
        assert.equal(run.signal, 'SIGSEGV', `${run.code}\n${run.stderr}`);
        assert.ok(run.seen.goneAfter < 5000, `the reporter ended ${run.seen.goneAfter} ms after it resumed`);
        const sessions = sessionsOf(envelopesOf(server, run.key));
        assert.deepEqual(sessions.map((s) => s.status), ['ok', 'crashed']);
        assert.equal(sessions[1].sid, sessions[0].sid);
        assert.equal(sessions[1].errors, 1);
      },
    },
  ];

  let ran = null;
  const runs = new Map();
  const runOf = async (name) => {
    ran ??= Promise.all(
      rows
        .filter((r) => !r.skip)
        .map(async (r) => {
          const run = await crashRun({ display: xvfb.display, server, name: r.name, kind: 'null-write-on-sigusr2', prepare: r.prepare, during: r.during }).catch(
            (error) => ({ error }),
          );
          runs.set(r.name, run);
        }),
    );
    await ran;
    return runs.get(name);
  };

  for (const { name, skip, check } of rows) {
    test(name, { skip }, async () => {
      const run = await runOf(name);
      try {
        if (run.error) throw run.error;
        if (run.seen?.error) throw run.seen.error;
        check(run);
      } finally {
        if (run.dir) fs.rmSync(run.dir, { recursive: true, force: true });
      }
    });
  }
});
