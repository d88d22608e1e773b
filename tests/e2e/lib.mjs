// Helpers of the end-to-end suite: Xvfb, agent-sim, WebKitWebDriver and the program, driven over
// the WebDriver HTTP API with plain fetch(). Every address is on the loopback interface.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const build = path.resolve(repo, process.env.BUILD || 'build');
// The test program (test hooks linked in); the release program is what users run, the demo
// program the release one with agent-sim's no-update feed built in.
export const binary = path.join(build, 'zorvane-ui-test');
export const releaseBinary = path.join(build, 'zorvane-ui');
export const demoBinary = path.join(build, 'zorvane-ui-demo');
export const agentSimBinary = path.join(build, 'tools/agent-sim/agent-sim');
const driverBinary = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ends a process the test did not start itself (a relaunched image), if there is one and it runs.
export function killIfRunning(pid) {
  if (!pid) return;
  try {
    process.kill(pid, 'SIGKILL');
  } catch {}
}

export async function waitFor(what, fn, { timeout = 15000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// An https server on 127.0.0.1 with a fresh self-signed certificate for that address (the test
// program is told to trust `cert`). `handler` answers every request.
export async function startHttpsServer(prefix, handler) {
  const dir = tempDir(prefix);
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `https://127.0.0.1:${server.address().port}`,
    cert,
    stop: () => {
      server.closeAllConnections();
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A loopback https update feed whose packages are signed with Debian's minisign, with two key
// pairs made for the run, "trusted" and "other". It answers "no update" (204) until `offer(bytes,
// key)` serves `bytes` as version 9.0.0 signed with that key pair, and again after `withdraw()`.
// `served` counts the requests for the feed and for the package; `env(target)` are the variables
// with which the test program trusts the feed and the "trusted" key and installs to `target`.
export async function startSignedUpdateFeed() {
  const keys = tempDir('zorvane-update-keys-');
  const minisign = (args) => execFileSync('minisign', args, { cwd: keys, stdio: 'ignore' });
  const keyFile = (name) => path.join(keys, `${name}.pub`);
  minisign(['-G', '-W', '-p', 'trusted.pub', '-s', 'trusted.key']);
  minisign(['-G', '-W', '-p', 'other.pub', '-s', 'other.key']);
  const served = { feed: 0, package: 0 };
  let offer = null;
  let packageBytes = Buffer.alloc(0);
  const server = await startHttpsServer('zorvane-update-feed-', (req, res) => {
    if (req.url === '/update.json') {
      served.feed += 1;
      if (!offer) {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(offer));
    } else if (req.url === '/package') {
      served.package += 1;
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': packageBytes.length });
      res.end(packageBytes);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return {
    served,
    keyFile,
    offer(bytes, key) {
      packageBytes = bytes;
      fs.writeFileSync(path.join(keys, 'package'), bytes);
      minisign(['-S', '-s', `${key}.key`, '-m', 'package', '-x', 'package.minisig', '-t', 'zorvane e2e']);
      offer = {
        version: '9.0.0',
        notes: 'Fixes',
        pub_date: '2026-12-01T10:00:00Z',
        platforms: {
          'linux-x86_64': {
            signature: fs.readFileSync(path.join(keys, 'package.minisig')).toString('base64'),
            url: `${server.origin}/package`,
          },
        },
      };
      served.package = 0;
    },
    withdraw() {
      offer = null;
    },
    env: (target) => ({
      ZORVANE_TEST_UPDATE_ENDPOINT: `${server.origin}/update.json`,
      ZORVANE_TEST_CA_FILE: server.cert,
      ZORVANE_TEST_UPDATE_PUBKEY: fs.readFileSync(keyFile('trusted')).toString('base64'),
      ZORVANE_TEST_UPDATE_TARGET: target,
    }),
    stop() {
      server.stop();
      fs.rmSync(keys, { recursive: true, force: true });
    },
  };
}

// An update package that records the process it runs in (its id, which the relaunch keeps) in
// `marker` and then waits, so that a test can look at the new image from outside.
export function recorderPackage(marker) {
  return `#!/bin/sh\necho $$ >'${marker}.part' && mv '${marker}.part' '${marker}'\nexec sleep 600\n`;
}

// Whatever the suite started ends with it, even when a run is cut short.
const started = new Set();
process.on('exit', () => {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});
function track(child) {
  started.add(child);
  child.once('exit', () => started.delete(child));
  return child;
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const done = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  return done.finally(() => clearTimeout(timer));
}

// A virtual display for the whole suite.
export async function startXvfb() {
  const child = track(
    spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    }),
  );
  let text = '';
  const display = await new Promise((resolve, reject) => {
    child.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { display, stop: () => stopProcess(child) };
}

// A desktop program on the run's display (a window manager, a tray host), ended with the run.
export function startOnDisplay(display, program, args = []) {
  const child = track(spawn(program, args, { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }));
  return { stop: () => stopProcess(child) };
}

// The output of an X tool (xwininfo, xprop, xdotool) run on the run's display.
export function xtool(display, program, args) {
  return execFileSync(program, args, { env: { ...process.env, DISPLAY: display } }).toString();
}

// The whole virtual screen as a PNG (what a person would see).
export function screenshot(display, file) {
  execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display } });
}

// The colour of one pixel of the virtual screen, as "r,g,b".
export function pixel(display, x, y) {
  const out = execFileSync(
    'convert',
    ['x:root', '-crop', `1x1+${x}+${y}`, '-depth', '8', '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:'],
    { env: { ...process.env, DISPLAY: display } },
  );
  return out.toString().trim();
}

// agent-sim on free loopback ports, with its control language on standard input.
export async function startAgentSim(args = ['--sample'], program = agentSimBinary) {
  const child = track(
    spawn(program, ['--rep-port', '0', '--pub-port', '0', '--http-port', '0', ...args], {
      stdio: ['pipe', 'pipe', 'pipe'],
    }),
  );
  const lines = [];
  const waiters = [];
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d.toString();
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const waiter = waiters.shift();
      if (waiter) waiter(line);
      else lines.push(line);
    }
  });
  const nextLine = () =>
    new Promise((resolve) => {
      if (lines.length) resolve(lines.shift());
      else waiters.push(resolve);
    });
  const ready = await nextLine();
  const m = /rep=(\d+) pub=(\d+) http=(-?\d+)/.exec(ready);
  if (!m) throw new Error(`agent-sim: ${ready}`);
  return {
    rep: Number(m[1]),
    pub: Number(m[2]),
    http: Number(m[3]),
    // Writes lines without waiting for their answers.
    sendRaw(text) {
      child.stdin.write(text);
    },
    async control(line) {
      child.stdin.write(`${line}\n`);
      const answer = await nextLine();
      if (!answer.startsWith('ok')) throw new Error(`agent-sim ${line}: ${answer}`);
      return answer;
    },
    stop: () => stopProcess(child),
  };
}

// agent-sim with its sample session running, its session data changed by `data` (a form
// address, attachments).
export async function startSessionSim(data = {}) {
  const sim = await startAgentSim(['--sample']);
  const state = JSON.parse((await sim.control('state')).slice(3));
  Object.assign(state.session.data, { state: 'SESSION_STATE_RUNNING', ...data });
  await sim.control(`state ${JSON.stringify(state)}`);
  return sim;
}

// Changes agent-sim's session data by `data` (another id, form address or state) and, unless
// `publish` is false, publishes the session as the service does when it changes.
export async function changeSession(sim, data, { publish = true } = {}) {
  const state = JSON.parse((await sim.control('state')).slice(3));
  const session = { ...state.session.data, ...data };
  await sim.control(`set session ${JSON.stringify(session)}`);
  if (publish) await sim.control(`publish ${JSON.stringify({ sessionUpdate: { data: session } })}`);
}

// The update feed of every run: a loopback server that always answers "no update" (204), so the
// program never looks for the real feed.
let feed = null;
export async function updateFeed() {
  if (!feed) {
    const server = http.createServer((req, res) => {
      res.writeHead(204);
      res.end();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    server.unref();
    feed = `http://127.0.0.1:${server.address().port}/update.json`;
  }
  return feed;
}

// A minimal WebDriver client.
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  async cmd(method, suffix, body) {
    const res = await fetch(`${this.base}/session/${this.id}${suffix}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${suffix}: ${JSON.stringify(json.value)}`);
    return json.value;
  }
  url() {
    return this.cmd('GET', '/url');
  }
  // WebDriver's own navigation of the main web view (through the navigation filter).
  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  // One command through the page's bootstrap: {ok, value} or {ok: false, error}.
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__ZORUI__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [cmd, args],
    );
  }
  actions(actions) {
    return this.cmd('POST', '/actions', { actions });
  }
  screenshot() {
    return this.cmd('GET', '/screenshot');
  }
  closeWindow() {
    return this.cmd('DELETE', '/window');
  }
}

// The program started by WebKitWebDriver (through run-app.sh, which records its exit code),
// with its own temporary, home and data folders.
// `prepareHome` may put files into the home folder before the program starts.
export async function launchApp({ display, sim, serviceState = null, binaryOverride = null, env: extraEnv = {}, prepareHome = null }) {
  const dir = tempDir('zorvane-e2e-');
  const tmp = path.join(dir, 'tmp');
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(tmp, 'zorvane-services'), { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  prepareHome?.(home);
  if (serviceState !== null) fs.writeFileSync(path.join(tmp, 'zorvane-services', 'ZorvaneSvc'), `${serviceState}\n`);
  const exitFile = path.join(dir, 'exit-code');
  const log = path.join(dir, 'app.log');
  // Without a simulator the bridge points at a port nobody listens on.
  const req = sim ? sim.rep : await freePort();
  const sub = sim ? sim.pub : await freePort();
  const port = await freePort();
  const env = {
    ...process.env,
    DISPLAY: display,
    TMPDIR: tmp,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    ZORVANE_E2E_BINARY: binaryOverride || binary,
    ZORVANE_E2E_EXIT_FILE: exitFile,
    ZORVANE_E2E_LOG: log,
    ZORVANE_TEST_REQ_ENDPOINT: `tcp://localhost:${req}`,
    ZORVANE_TEST_SUB_ENDPOINT: `tcp://localhost:${sub}`,
    ZORVANE_TEST_UPDATE_ENDPOINT: await updateFeed(),
    ...extraEnv,
  };
  const driver = track(spawn(driverBinary, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' }));
  const base = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok, { timeout: 10000 });
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: path.join(here, 'run-app.sh'), args: [] },
        },
      },
    }),
  });
  const created = await res.json();
  if (!res.ok) {
    await stopProcess(driver);
    throw new Error(`new session: ${JSON.stringify(created.value)}\n${readIf(log)}`);
  }
  const session = new Session(base, created.value.sessionId);
  return {
    session,
    // WebKitWebDriver ends a session whose page's web process died, at the first command after
    // the crash; this then opens a new one on the running program through the inspector address
    // it was started with ("host:port").
    async reattach(targetAddress) {
      const state = await waitFor('the old session to answer or end', () =>
        session.execute('return true;').then(
          () => 'alive',
          (e) => (/invalid session id/.test(e.message) ? 'ended' : null),
        ),
      );
      if (state === 'alive') return session;
      const answer = await fetch(`${base}/session`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { targetAddress } } } }),
        signal: AbortSignal.timeout(60000),
      });
      const json = await answer.json();
      if (!answer.ok) throw new Error(`new session: ${JSON.stringify(json.value)}`);
      session.id = json.value.sessionId;
      return session;
    },
    dir,
    home,
    log: () => readIf(log),
    exitCode: () => {
      const text = readIf(exitFile);
      return text === '' ? null : Number(text.trim());
    },
    async stop() {
      await fetch(`${base}/session/${session.id}`, { method: 'DELETE' }).catch(() => {});
      await stopProcess(driver);
      removeQuietly(dir);
    },
  };
}

// Waits for the running session's view, then opens its submission form with the Submit button.
export async function openSubmissionForm(session) {
  await waitFor('the session view', () =>
    session.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Submit');"),
  );
  await session.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Submit').click();");
}

// Best effort: the engine's helper processes may still be writing their caches.
function removeQuietly(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch {}
}

function readIf(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// The program started directly (no WebDriver): its exit code and output.
export async function runApp({ env = {}, timeout = 20000, program = binary } = {}) {
  const dir = tempDir('zorvane-e2e-');
  const child = track(spawn(program, [], {
    env: { ...process.env, TMPDIR: dir, HOME: dir, ZORVANE_TEST_UPDATE_ENDPOINT: await updateFeed(), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  removeQuietly(dir);
  return { code, signal, stdout, stderr };
}
