// Shell measurements, side by side with a bare WebKitGTK window loading the same three assets:
// exec to first paint of the splash, resident memory of each program's processes after 10 s,
// the command round trip page → native → page, and events delivered into the page per second.
// Run by `make bench` (never by the tests). Everything stays on loopback and Xvfb.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { binary, build, launchApp, repo, sleep, startAgentSim, startXvfb, tempDir, waitFor } from '../tests/e2e/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const stampScript = path.join(here, 'shell_stamp.sh');
const bare = path.join(build, 'bench/shell_bare_webview');
const publisher = path.join(build, 'bench/shell_publisher');
const dist = path.join(repo, 'ui/dist');
const RUNS = Number(process.env.SHELL_BENCH_RUNS || 5);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

function readStamp(file) {
  const [at, pid] = fs.readFileSync(file, 'utf8').trim().split('\n').map(Number);
  return { at, pid };
}

// Resident memory (kB) of a process and all its descendants.
function treeRss(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {}
  }
  const members = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!members.has(pid) && members.has(ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  let total = 0;
  for (const pid of members) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {}
  }
  return { kb: total, processes: members.size };
}

async function ours(display, { keep = false, sim = null } = {}) {
  const stamp = path.join(tempDir('zorvane-bench-'), 'stamp');
  process.env.ZORVANE_BENCH_STAMP = stamp;
  process.env.ZORVANE_BENCH_BINARY = binary;
  const app = await launchApp({ display, sim, binaryOverride: stampScript });
  const s = app.session;
  const fcp = await waitFor(
    'first paint',
    () =>
      s.execute(
        "const e = performance.getEntriesByName('first-contentful-paint')[0]; return e ? performance.timeOrigin + e.startTime : null;",
      ),
    { timeout: 20000, interval: 50 },
  );
  const { at, pid } = readStamp(stamp);
  const result = { startupMs: fcp - at, pid, app };
  if (!keep) await app.stop();
  return result;
}

async function bareRun(display, extraEnv = {}) {
  const stamp = path.join(tempDir('zorvane-bench-'), 'stamp');
  const home = tempDir('zorvane-bench-home-');
  const child = spawn(stampScript, [dist], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      ZORVANE_BENCH_STAMP: stamp,
      ZORVANE_BENCH_BINARY: bare,
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const fcp = await waitFor('bare first paint', () => {
    const m = /fcp_epoch_ms=([\d.]+)/.exec(out);
    return m ? Number(m[1]) : null;
  }, { timeout: 20000, interval: 20 });
  const { at, pid } = readStamp(stamp);
  return {
    startupMs: fcp - at,
    pid,
    output: () => out,
    stop: async () => {
      child.kill('SIGTERM');
      await sleep(300);
    },
  };
}

async function main() {
  for (const f of [binary, bare, publisher]) if (!fs.existsSync(f)) throw new Error(`${f} is not built`);
  const xvfb = await startXvfb();
  try {
    // Exec to the splash's first paint, alternating the two programs.
    const startOurs = [];
    const startBare = [];
    for (let i = 0; i < RUNS; i++) {
      startOurs.push((await ours(xvfb.display)).startupMs);
      const b = await bareRun(xvfb.display);
      startBare.push(b.startupMs);
      await b.stop();
    }

    // Resident memory after 10 s, each program alone.
    const o = await ours(xvfb.display, { keep: true });
    await sleep(10000);
    const memOurs = treeRss(o.pid);
    await o.app.stop();
    const b = await bareRun(xvfb.display);
    await sleep(10000);
    const memBare = treeRss(b.pid);
    await b.stop();

    // The floor: a bare script message answered at once.
    const floorRun = await bareRun(xvfb.display, { SHELL_BENCH_ROUND_TRIP: '1' });
    const floorText = await waitFor('bare round trip', () => /round_trip_ms=(.*)/.exec(floorRun.output())?.[1], {
      timeout: 30000,
    });
    await floorRun.stop();
    const floor = JSON.parse(floorText);

    // Round trip and events, against agent-sim.
    const sim = await startAgentSim([], publisher);
    const r = await ours(xvfb.display, { keep: true, sim });
    const s = r.app.session;
    const rt = await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      (async () => {
        // The page's clock has a coarse resolution, so each sample is the mean of a batch of
        // 20 sequential calls (50 batches, 1000 calls).
        const times = [];
        for (let b = 0; b < 50; b++) {
          const t = performance.now();
          for (let i = 0; i < 20; i++) await window.__ZORUI__.invoke('plugin:app|version', {});
          times.push((performance.now() - t) / 20);
        }
        done(times);
      })();`);
    await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__ev = [];
      const handler = window.__ZORUI__.registerCallback(() => window.__ev.push(performance.now()));
      window.__ZORUI__.invoke('plugin:event|listen', { event: 'ipc:conn-status', target: { kind: 'Any' }, handler })
        .then(done, done);`);
    const EVENTS = 2000;
    await sim.control(`burst ${EVENTS}`);
    await waitFor('events', async () => (await s.execute('return window.__ev.length;')) >= EVENTS, {
      timeout: 20000,
    }).catch(() => {});
    const ev = await s.execute('return window.__ev;');
    await r.app.stop();
    await sim.stop();

    const mo = median(startOurs);
    const mb = median(startBare);
    const rtMedian = median(rt);
    const rtP99 = percentile(rt, 99);
    const evRate = ev.length > 1 ? ((ev.length - 1) / (ev[ev.length - 1] - ev[0])) * 1000 : 0;
    const lines = [
      `startup to splash painted (median of ${RUNS}): program ${mo.toFixed(0)} ms, bare window ${mb.toFixed(0)} ms, ratio ${(mo / mb).toFixed(2)} (target <= 1.15)`,
      `  runs: program ${startOurs.map((x) => x.toFixed(0)).join(' ')}; bare ${startBare.map((x) => x.toFixed(0)).join(' ')}`,
      `resident memory after 10 s: program ${(memOurs.kb / 1024).toFixed(1)} MiB in ${memOurs.processes} processes, bare window ${(memBare.kb / 1024).toFixed(1)} MiB in ${memBare.processes} processes, ratio ${(memOurs.kb / memBare.kb).toFixed(2)} (target <= 1.10)`,
      `command round trip (1000 x plugin:app|version, 50 batches of 20): median ${rtMedian.toFixed(3)} ms, p99 ${rtP99.toFixed(3)} ms, mean ${(rt.reduce((a, b) => a + b, 0) / rt.length).toFixed(3)} ms (target median < 0.3 ms)`,
      `  bare script-message floor (same timing): median ${median(floor).toFixed(3)} ms, p99 ${percentile(floor, 99).toFixed(3)} ms`,
      `events into the page: ${ev.length} of ${EVENTS} delivered, ${evRate.toFixed(0)} events/s (published from 64 threads at once)`,
    ];
    console.log(lines.join('\n'));
  } finally {
    await xvfb.stop();
  }
}

await main();
