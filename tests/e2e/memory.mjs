// The memory of a launched program: its main process and the engine's web processes it started,
// read from /proc while a test runs.
import fs from 'node:fs';
import path from 'node:path';

import { binary } from './lib.mjs';

export function readProc(pid, what) {
  try {
    return fs.readFileSync(`/proc/${pid}/${what}`, 'utf8');
  } catch {
    return '';
  }
}

// Every process started with this temporary folder: the program, its crash reporter copy and
// the engine's processes.
export function pidsIn(tmp) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p) && readProc(p, 'environ').split('\0').includes(`TMPDIR=${tmp}`));
}

// The program started with this temporary folder (not its crash reporter copy, which has an
// argument), and the web processes of the engine it started.
export function processesIn(tmp, program = binary) {
  const pids = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p));
  const main = pidsIn(tmp).find((pid) => readProc(pid, 'cmdline') === `${program}\0`);
  const web = pids.filter(
    (pid) => readProc(pid, 'stat').replace(/^.*\) /s, '').split(' ')[1] === main && readProc(pid, 'cmdline').includes('WebKitWebProcess'),
  );
  return { main, web };
}

// The same for a launched program.
export function processesOf(app, program = binary) {
  return processesIn(path.join(app.dir, 'tmp'), program);
}

// Resident memory in MiB (0 once the process is gone).
export function rssMiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB$/m.exec(readProc(pid, 'status'));
  return m ? Number(m[1]) / 1024 : 0;
}

// Samples the main process and the largest web process every `interval` ms until stopped; the
// web processes are looked up again each time (one that died is replaced).
export function watchMemory(app, interval = 200) {
  const peak = { main: 0, page: 0 };
  const sample = () => {
    const { main, web } = processesOf(app);
    if (main) peak.main = Math.max(peak.main, rssMiB(main));
    for (const pid of web) peak.page = Math.max(peak.page, rssMiB(pid));
  };
  sample();
  const timer = setInterval(sample, interval);
  return {
    peak,
    stop() {
      clearInterval(timer);
      sample();
      return { main: Math.round(peak.main), page: Math.round(peak.page) };
    },
  };
}
