// The release program, the one users build and run: it contains no test code, and with every
// test variable and WebKit's inspector variables set it starts as if none were (no WebDriver: it
// cannot be automated).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  binary,
  demoBinary,
  freePort,
  pixel,
  releaseBinary,
  startAgentSim,
  startXvfb,
  tempDir,
  waitFor,
} from './lib.mjs';

// Whether something accepts connections on this loopback port.
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A loopback server that counts requests and answers 204.
async function countingServer() {
  let count = 0;
  const server = http.createServer((req, res) => {
    count += 1;
    res.writeHead(204);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, count: () => count, close: () => server.close() };
}

// The program started directly, with its own folders; its output is kept.
function start(program, display, extra) {
  const dir = tempDir('zorvane-e2e-release-');
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(dir, 'tmp', 'zorvane-services'), { recursive: true });
  fs.mkdirSync(home);
  const env = {
    ...process.env,
    DISPLAY: display,
    TMPDIR: path.join(dir, 'tmp'),
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    ...extra,
  };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  return {
    dir,
    child,
    output: () => output,
    alive: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = once(child, 'exit');
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await done;
        clearTimeout(timer);
      }
      // Best effort: the engine's helper processes may still be writing their caches.
      try {
        fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch {}
    },
  };
}

// The page is painted once the window shows the theme's dark page or card colour where the
// splash card sits (an unpainted web view is white, the empty screen black).
const painted = (display) => ['34,34,34', '41,41,41'].includes(pixel(display, 500, 300));

// Texts that only test code brings into a program: the test variables' names and the failure
// texts built from them, the forced crashes' functions, WebDriver automation and the web test
// certificate.
const testCode = [
  'ZORVANE_TEST',
  'forced failure',
  'zorvane_forced_',
  'webkit_web_context_set_automation_allowed',
  'webkit_web_context_allow_tls_certificate_for_host',
];

test('only the test program contains test code', () => {
  // The test program is the control: it shows that each text is found where it is linked in.
  for (const [program, linked] of [
    [releaseBinary, false],
    [demoBinary, false],
    [binary, true],
  ]) {
    const bytes = fs.readFileSync(program);
    for (const text of testCode) {
      assert.equal(bytes.includes(text), linked, `${path.basename(program)} ${linked ? 'lacks' : 'contains'} "${text}"`);
    }
  }
});

describe('the release program', { timeout: 180000 }, () => {
  let xvfb;
  let sim;
  let feed;
  before(async () => {
    xvfb = await startXvfb();
    sim = await startAgentSim(['--sample']);
    feed = await countingServer();
  });
  after(async () => {
    feed?.close();
    await sim?.stop();
    await xvfb?.stop();
  });

  test('ignores every test variable and WebKit inspector variable', async () => {
    const inspector = await freePort();
    const inspectorHttp = await freePort();
    const app = start(releaseBinary, xvfb.display, {
      // Each of these would make the test program end at start with 101, crash at the page's
      // first command, or complain about the missing certificate file ...
      ZORVANE_TEST_FAIL_BRIDGE_CREATE: '1',
      ZORVANE_TEST_FAIL_AT: 'context',
      ZORVANE_TEST_SENTRY_DSN: 'not a dsn',
      ZORVANE_TEST_CRASH: 'abort',
      ZORVANE_TEST_WEB_CERTIFICATE: '/nonexistent/web.pem',
      // ... or talk to these loopback servers (the feed once a millisecond), or use these files.
      ZORVANE_TEST_REQ_ENDPOINT: `tcp://127.0.0.1:${sim.rep}`,
      ZORVANE_TEST_SUB_ENDPOINT: `tcp://127.0.0.1:${sim.pub}`,
      ZORVANE_TEST_UPDATE_ENDPOINT: `${feed.url}/update.json`,
      ZORVANE_TEST_UPDATE_TARGET: '/nonexistent/zorvane-ui',
      ZORVANE_TEST_UPDATE_PUBKEY: 'bm90IGEga2V5',
      ZORVANE_TEST_CA_FILE: '/nonexistent/ca.pem',
      ZORVANE_TEST_UPDATE_CHECK_PERIOD_MS: '1',
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorHttp}`,
    });
    try {
      await waitFor('the page', () => !app.alive() || painted(xvfb.display), { timeout: 60000, interval: 250 });
      assert.ok(app.alive(), `the program ended: ${app.output()}`);
      assert.doesNotMatch(app.output(), /forced failure|invalid value for DSN|web test certificate/);
      assert.equal(await listening(inspector), false, 'the inspector server listens');
      assert.equal(await listening(inspectorHttp), false, 'the inspector HTTP server listens');
      assert.equal(await sim.control('subscribers'), 'ok 0');
      assert.equal(await sim.control('requests'), 'ok 0');
      assert.equal(feed.count(), 0);
    } finally {
      await app.stop();
    }
  });

  test('the test program, given the same inspector variables, listens', async () => {
    // Shows that the check above can see an inspector server. With both variables set, WebKit
    // starts the HTTP one only.
    const inspector = await freePort();
    const inspectorHttp = await freePort();
    const app = start(binary, xvfb.display, {
      ZORVANE_TEST_UPDATE_ENDPOINT: `${feed.url}/update.json`,
      ZORVANE_TEST_REQ_ENDPOINT: `tcp://127.0.0.1:${sim.rep}`,
      ZORVANE_TEST_SUB_ENDPOINT: `tcp://127.0.0.1:${sim.pub}`,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorHttp}`,
    });
    try {
      await waitFor(
        'an inspector server',
        async () => !app.alive() || (await listening(inspector)) || (await listening(inspectorHttp)),
        { timeout: 60000, interval: 250 },
      );
      assert.ok(app.alive(), `the program ended: ${app.output()}`);
    } finally {
      await app.stop();
    }
  });
});
