// Shell measurements, side by side with a bare GTK window holding one WebKitGTK view that loads
// the same built page (bench/shell_bare_webview.cpp), in interleaved rounds (ours, bare, ours,
// bare...): exec to the splash card on screen (pixels of the Xvfb display) with an empty and
// with a warm cache folder, PSS of each program's whole process tree after 10 s, the command
// round trip with the dashboard shown, service publish to page listener, a 10,000-frame burst.
// Run by `make bench` (never by the tests). Everything stays on loopback and Xvfb.
// Prints `ROW|figure|ours|baseline|ratio|goal` lines (bench/README.md).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { build, launchApp, repo, sleep, startAgentSim, startXvfb, tempDir, waitFor } from '../tests/e2e/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// The program as shipped for start-up and memory; the test program (WebDriver hooks) where a
// page script must run.
const release = path.join(build, 'zorvane-ui');
const testProgram = fs.existsSync(path.join(build, 'zorvane-ui-test')) ? path.join(build, 'zorvane-ui-test') : release;
const bare = path.join(build, 'bench/shell_bare_webview');
const watcher = path.join(build, 'bench/shell_screen_watch');
const publisher = path.join(build, 'bench/shell_publisher');
const dist = path.join(repo, 'ui/dist');
const roundTripScript = path.join(here, 'shell_round_trip.js');
const ROUNDS = Number(process.env.SHELL_BENCH_ROUNDS || 5);
const BURST = 10000;
// The splash card (dark theme) centred in the 1000x800 window at the screen's top left: a point
// inside the card's left padding, and the page background beside the card.
const SPLASH_PROBES = ['300,400,222222', '100,400,292929'];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

// Best effort: the engine's helper processes may still be writing their caches.
function removeQuietly(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch {}
}

// The pids of a process and all its descendants.
function tree(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const members = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!members.has(pid) && members.has(ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  return [...members];
}

// Proportional set size (kB) of a process tree, each process by name.
function treePss(root) {
  let kb = 0;
  const parts = [];
  for (const pid of tree(root)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (m) {
        kb += Number(m[1]);
        parts.push(`${name}:${(Number(m[1]) / 1024).toFixed(1)}`);
      }
    } catch {}
  }
  return { kb, parts };
}

// CPU time (ms) of a process tree so far.
function treeCpuMs(root) {
  let ticks = 0;
  for (const pid of tree(root)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {}
  }
  return ticks * 10;
}

function isProgram(pid, program) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`) === program;
  } catch {
    return false;
  }
}

// The newest running process of a program that another program started.
function newestOf(program) {
  let found = null;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== program) continue;
      const fields = fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ');
      // Not a copy of the program started by the program (the crash reporter's).
      if (isProgram(fields[1], program)) continue;
      const start = Number(fields[19]);
      if (!found || start > found.start) found = { pid: Number(entry), start };
    } catch {}
  }
  if (!found) throw new Error(`${program} is not running`);
  return found.pid;
}

// Waits until the program's tree (its web process included) has used less than 30% of a core
// over one second: a page's first paint compiles the renderer's shaders (on a machine without
// a GPU, seconds of several cores), and a round trip timed during that measures the renderer's
// start, not the channel. Both programs are timed only once settled. Returns the wait in ms.
async function settle(program) {
  const root = newestOf(program);
  const began = Date.now();
  let before = treeCpuMs(root);
  while (Date.now() - began < 30000) {
    await sleep(1000);
    const now = treeCpuMs(root);
    if (now - before < 300) break;
    before = now;
  }
  return Date.now() - began;
}

// The round-trip script run under WebDriver in the page, `call` being one round trip.
async function timeRoundTrips(session, call) {
  const timing = fs.readFileSync(roundTripScript, 'utf8');
  const rt = JSON.parse(
    await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const call = () => ${call};
        ${timing}
      })().then(done, (e) => done(JSON.stringify({ error: String(e) })));`),
  );
  if (rt.error) throw new Error(`round trip: ${rt.error}`);
  return rt;
}

// A program started under the screen watcher, with its own home, cache and temporary folders
// (`home` again for a warm start).
function startWatched(program, args, { display, home, extraEnv = {} }) {
  const tmp = path.join(home, 'tmp');
  fs.mkdirSync(path.join(tmp, 'zorvane-services'), { recursive: true });
  // The service stand-in reports the service as running.
  fs.writeFileSync(path.join(tmp, 'zorvane-services', 'ZorvaneSvc'), '4\n');
  const child = spawn(watcher, [...SPLASH_PROBES, '--', program, ...args], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      TMPDIR: tmp,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const field = (name) => {
    const m = new RegExp(`^${name}=(.*)$`, 'm').exec(out);
    return m ? m[1] : null;
  };
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    field,
    pid: () => waitFor('pid', () => field('pid'), { interval: 5 }).then(Number),
    visible: () =>
      Promise.race([
        waitFor('splash on screen', () => field('visible_ms'), { timeout: 30000, interval: 5 }).then(Number),
        exited.then(() => {
          throw new Error(`${program} ended before its splash was seen`);
        }),
      ]),
    async stop() {
      const pid = Number(field('pid'));
      if (pid) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {}
      }
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      // The engine's helper processes end with their parent's connection.
      await sleep(300);
    },
  };
}

const programs = {
  ours: { program: release, args: [] },
  bare: { program: bare, args: [dist] },
};

// The floor under the reporter copy's memory: the crash reporter is a second process of the
// program's own executable, so it loads every library the program needs. This idle program has
// nothing but the program's dependency list (its DT_NEEDED entries, in order) and waits.
function buildIdleTwin() {
  const needed = [...execFileSync('readelf', ['-d', release]).toString().matchAll(/\(NEEDED\).*\[(.+)\]/g)].map(
    (m) => `-l:${m[1]}`,
  );
  const out = path.join(build, 'bench/shell_idle_twin');
  execFileSync('cc', ['-x', 'c', '-', '-o', out, '-Wl,--no-as-needed', ...needed], {
    input: '#include <unistd.h>\nint main(void) { for (;;) pause(); }\n',
  });
  return out;
}

// PSS (kB) of the idle twin started beside a running program, so that it shares the libraries'
// pages as the reporter copy does.
async function idleTwinPss(twin) {
  const child = spawn(twin, [], { stdio: 'ignore' });
  await sleep(2000);
  const { kb } = treePss(child.pid);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await exited;
  return kb;
}

// The reporter copy in a process tree's PSS: the child of the program that runs the program's
// own executable.
function reporterPss(root) {
  for (const pid of tree(root)) {
    if (pid === root) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--crash-reporter-server')) {
        return Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
      }
    } catch {}
  }
  return 0;
}

// One start with an empty cache folder (memory measured 10 s in), then one with the cache that
// start left. Returns {cold, warm, pss, reporter, twin}.
async function startRound(which, display, twin) {
  const home = tempDir(`zorvane-bench-${which}-`);
  const { program, args } = programs[which];
  const first = startWatched(program, args, { display, home });
  const cold = await first.visible();
  const pid = await first.pid();
  await sleep(10000);
  const pss = treePss(pid);
  const reporter = which === 'ours' ? reporterPss(pid) : 0;
  const twinKb = which === 'ours' ? await idleTwinPss(twin) : 0;
  await first.stop();
  const second = startWatched(program, args, { display, home });
  const warm = await second.visible();
  await second.stop();
  removeQuietly(home);
  return { cold, warm, pss, reporter, twin: twinKb };
}

async function bareRoundTrip(display) {
  // Started and driven as ours is (WebDriver, its view an automation session's), so that both
  // sides pay the same for the driver.
  const app = await launchApp({ display, binaryOverride: bare, env: { SHELL_BARE_DIST: dist } });
  try {
    await waitFor('bare page', () => app.session.execute("return document.readyState === 'complete';"), {
      timeout: 30000,
      interval: 50,
    });
    await sleep(1000);
    const settled = await settle(bare);
    const rt = await timeRoundTrips(app.session, "window.webkit.messageHandlers.bare.postMessage('x')");
    return { ...rt, settled };
  } finally {
    await app.stop();
  }
}

// The test program under WebDriver against the publisher, the dashboard shown: the round trip,
// publish → listener and the burst.
async function oursWithDashboard(display) {
  const sim = await startAgentSim([], publisher);
  const app = await launchApp({ display, sim, serviceState: 4, binaryOverride: testProgram });
  const s = app.session;
  try {
    await waitFor('dashboard', () => s.execute("return !!document.querySelector('.col-user');"), {
      timeout: 30000,
      interval: 50,
    });
    await sleep(1000);
    const settled = await settle(testProgram);
    const rt = { ...(await timeRoundTrips(s, "window.__ZORUI__.invoke('plugin:app|version', {})")), settled };

    // A listener of our own beside the page's, stamping arrivals in epoch milliseconds. The
    // page's clocks tick in whole milliseconds, floored, and performance.timeOrigin is whole
    // milliseconds too, which would read each arrival up to two ticks early; so the stamp is
    // taken with a vernier: Date.now() steps on the wall clock's
    // millisecond edges (the clock the publisher stamps with), and after an arrival a spin counts
    // how long is left until the next edge, in spins calibrated on whole ticks by the same
    // function. The floored stamp of performance.timeOrigin + performance.now() is kept beside it
    // for the log.
    const clock = await s.executeAsync(`
      const done = arguments[arguments.length - 1];
      const spinToEdge = (t) => {
        let n = 0;
        while (Date.now() === t) n++;
        return n;
      };
      const edge = () => {
        spinToEdge(Date.now());
        return Date.now();
      };
      const counts = [];
      const steps = [];
      for (let i = 0; i < 41; i++) {
        const t = edge();
        counts.push(spinToEdge(t));
        steps.push(Date.now() - t);
      }
      const perTick = counts.slice(10).sort((a, b) => a - b)[15];
      // The vernier needs ticks of one millisecond (a step may look longer when the page was
      // kept off the CPU).
      if (steps.filter((step) => step === 1).length < steps.length / 2) {
        return done({ error: 'Date.now() steps of ' + steps.join(', ') + ' ms' });
      }
      window.__ev = [];
      window.__stamping = true;
      const handler = window.__ZORUI__.registerCallback(() => {
        // The burst only counts arrivals: a spin there would hold up the page it times.
        if (!window.__stamping) return window.__ev.push(null);
        const floored = performance.timeOrigin + performance.now();
        const t = Date.now();
        const left = Math.min(1, spinToEdge(t) / perTick);
        window.__ev.push([t + 1 - left, floored]);
      });
      window.__ZORUI__.invoke('plugin:event|listen', { event: 'ipc:conn-status', target: { kind: 'Any' }, handler })
        .then(() => done({ perTick }), (e) => done({ error: String(e) }));`);
    if (clock.error) throw new Error(`listener: ${clock.error}`);
    const paced = (await sim.control('pace 200 10')).slice(3).split(',').map((us) => Number(us) / 1000);
    // Each arrival is matched to the last frame sent before it (the native side may merge frames
    // that arrive together into one event).
    await waitFor('paced events', async () => (await s.execute('return window.__ev.length;')) >= paced.length, {
      timeout: 5000,
    }).catch(() => {});
    const stamps = await s.execute('return window.__ev;');
    const since = (at) => at - Math.max(...paced.filter((sent) => sent <= at));
    const latency = stamps.map(([at]) => since(at)).filter((x) => Number.isFinite(x));
    const floored = stamps.map(([, at]) => at - Math.max(...paced.filter((sent) => sent <= at + 1))).filter(Number.isFinite);
    const listener = { spinsPerTick: clock.perTick, flooredMedian: median(floored) };

    // The burst: all frames "connected" but the last, so the dashboard shows "Disconnected" only
    // once the last frame is in (a frame dropped on the way would be the last ones: it never
    // shows). The listener's count is for the log: the native side may merge a burst's events.
    await s.execute(`
      window.__ev = [];
      window.__stamping = false;
      window.__shown = null;
      const watch = () => {
        const text = document.querySelector('.card-sys-check')?.textContent ?? '';
        if (text.includes('Disconnected')) {
          window.__shown = performance.timeOrigin + performance.now();
        } else {
          requestAnimationFrame(watch);
        }
      };
      requestAnimationFrame(watch);`);
    const lastFrame = Number((await sim.control(`burst ${BURST}`)).slice(3)) / 1000;
    const shown = await waitFor('burst shown', () => s.execute('return window.__shown;'), {
      timeout: 15000,
      interval: 50,
    }).catch(() => null);
    const events = await s.execute('return window.__ev.length;');
    return { rt, latency, listener, burst: { events, shownAfterMs: shown === null ? null : shown - lastFrame } };
  } finally {
    await app.stop();
    await sim.stop();
  }
}

const ms = (x) => `${x.toFixed(x < 10 ? 2 : 0)} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;
function row(figure, ours, baseline, r, goal) {
  console.log(`ROW|${figure}|${ours}|${baseline}|${r}|${goal}`);
}

async function main() {
  for (const f of [release, testProgram, bare, watcher, publisher]) if (!fs.existsSync(f)) throw new Error(`${f} is not built`);
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`shell bench: ${ROUNDS} interleaved rounds; load average ${load}; program ${release}`);
  const twin = buildIdleTwin();
  const xvfb = await startXvfb();
  const starts = { ours: [], bare: [] };
  const rts = { ours: [], bare: [] };
  const latency = [];
  const bursts = [];
  try {
    for (let i = 0; i < ROUNDS; i++) {
      for (const which of ['ours', 'bare']) {
        const r = await startRound(which, xvfb.display, twin);
        starts[which].push(r);
        console.log(
          `round ${i + 1} ${which}: splash ${r.cold.toFixed(0)} ms cold, ${r.warm.toFixed(0)} ms warm; PSS ${(r.pss.kb / 1024).toFixed(1)} MiB (${r.pss.parts.join(' ')})${which === 'ours' ? `; idle twin ${(r.twin / 1024).toFixed(1)} MiB` : ''}`,
        );
      }
    }
    for (let i = 0; i < ROUNDS; i++) {
      const o = await oursWithDashboard(xvfb.display);
      rts.ours.push(o.rt);
      latency.push(...o.latency);
      bursts.push(o.burst);
      const b = await bareRoundTrip(xvfb.display);
      rts.bare.push(b);
      console.log(`round ${i + 1}: settled after ${o.rt.settled} / ${b.settled} ms (ours / bare)`);
      console.log(
        `round ${i + 1}: round trip mean ${o.rt.mean.toFixed(3)} / ${b.mean.toFixed(3)} ms, p99 ${percentile(o.rt.calls, 99).toFixed(3)} / ${percentile(b.calls, 99).toFixed(3)} ms (ours / bare); publish → listener median ${median(o.latency).toFixed(2)} ms (page clock floored: ${o.listener.flooredMedian.toFixed(2)} ms; ${o.listener.spinsPerTick} spins a tick); burst: ${o.burst.events} listener calls, final state shown ${o.burst.shownAfterMs === null ? 'never' : `${o.burst.shownAfterMs.toFixed(0)} ms`} after the last frame`,
      );
    }
  } finally {
    await xvfb.stop();
  }

  const figure = (which, key) => median(starts[which].map((r) => r[key]));
  const coldO = figure('ours', 'cold');
  const coldB = figure('bare', 'cold');
  const warmO = figure('ours', 'warm');
  const warmB = figure('bare', 'warm');
  const pssO = median(starts.ours.map((r) => r.pss.kb)) / 1024;
  const pssB = median(starts.bare.map((r) => r.pss.kb)) / 1024;
  const reporterO = median(starts.ours.map((r) => r.reporter)) / 1024;
  const twinO = median(starts.ours.map((r) => r.twin)) / 1024;
  const withoutReporterO = median(starts.ours.map((r) => r.pss.kb - r.reporter)) / 1024;
  // The round trip's rounds spread more than the other figures: each cell gives its median and
  // the lowest and highest round, the ratio the median of the rounds' own ratios.
  const spread = (xs, unit) =>
    `${median(xs).toFixed(2)}${unit} (${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)})`;
  const meanRatios = rts.ours.map((r, i) => r.mean / rts.bare[i].mean);
  const p99O = percentile(rts.ours.flatMap((r) => r.calls), 99);
  const p99B = percentile(rts.bare.flatMap((r) => r.calls), 99);
  const shown = bursts.map((b) => b.shownAfterMs);
  const worstShown = shown.includes(null) ? null : Math.max(...shown);
  row(`exec → splash card on screen, empty cache (median of ${ROUNDS})`, ms(coldO), ms(coldB), ratio(coldO, coldB), '<= 1.10x');
  row(`exec → splash card on screen, warm cache (median of ${ROUNDS})`, ms(warmO), ms(warmB), ratio(warmO, warmB), '<= 1.10x');
  row('PSS of all processes after 10 s', `${pssO.toFixed(1)} MiB`, `${pssB.toFixed(1)} MiB`, ratio(pssO, pssB), '<= 1.05x');
  const mib = (x) => `${x.toFixed(1)} MiB`;
  row('PSS: the reporter copy / an idle process with the same libraries', mib(reporterO), mib(twinO), ratio(reporterO, twinO), '-');
  row('PSS of all processes after 10 s, without the reporter copy', mib(withoutReporterO), mib(pssB), ratio(withoutReporterO, pssB), '-');
  row(
    `command round trip, dashboard shown, mean of 1,000 (median, min-max of ${ROUNDS} rounds)`,
    spread(rts.ours.map((r) => r.mean), ' ms'),
    spread(rts.bare.map((r) => r.mean), ' ms'),
    spread(meanRatios, 'x'),
    '<= 1.15x',
  );
  row('command round trip p99, one call at a time, dashboard shown', ms(p99O), ms(p99B), ratio(p99O, p99B), '<= 1.20x');
  row('service publishes → page listener, dashboard shown (median)', ms(median(latency)), '-', '-', '<= 2 ms');
  row(
    `${BURST.toLocaleString('en')} PubData frames in one burst: last frame → its state shown (worst of ${ROUNDS})`,
    worstShown === null ? 'never shown (frames lost)' : ms(worstShown),
    '-',
    '-',
    '<= 1 s, nothing lost',
  );
}

await main();
