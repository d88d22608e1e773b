// The ends of the update journey in the real program, against a loopback https feed whose
// packages are signed with Debian's minisign: a package signed with another key is refused before
// it is fetched, a failed installation leaves no package behind, and the relaunch hands the new
// image nothing of the old one (no child, no descriptor beyond the standard three).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, startAgentSim, startHttpsServer, startXvfb, tempDir, waitFor } from './lib.mjs';

const minisign = (dir, args) => execFileSync('minisign', args, { cwd: dir, stdio: 'ignore' });
const base64 = (file) => fs.readFileSync(file).toString('base64');
// The key id as minisign prints it in the key file's comment.
const keyId = (file) => /public key ([0-9A-F]+)/.exec(fs.readFileSync(file, 'utf8'))[1];

// A package that records the process it runs in (its id, which the relaunch keeps) and then
// waits, so that the test can look at the new image from outside.
function recorderPackage(marker) {
  return `#!/bin/sh\necho $$ >'${marker}.part' && mv '${marker}.part' '${marker}'\nexec sleep 600\n`;
}

// What the new image holds: its descriptors and its children (zombies included).
function descriptors(pid) {
  return fs
    .readdirSync(`/proc/${pid}/fd`)
    .sort((a, b) => a - b)
    .map((fd) => {
      try {
        return `${fd} -> ${fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}`;
      } catch {
        return `${fd} -> ?`;
      }
    });
}
function children(pid) {
  return fs
    .readdirSync(`/proc/${pid}/task`)
    .flatMap((task) => fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/))
    .filter(Boolean)
    .map((child) => {
      try {
        return `${child} ${fs.readFileSync(`/proc/${child}/stat`, 'utf8').split(' ').slice(1, 3).join(' ')}`;
      } catch {
        return child;
      }
    });
}

describe('updates', () => {
  let xvfb;
  let sim;
  let feed;
  let keys;
  let offer = null; // the feed's answer; null: no update (204)
  const served = { feed: 0, package: 0 };
  let packageBytes = Buffer.alloc(0);

  before(async () => {
    keys = tempDir('zorvane-update-keys-');
    minisign(keys, ['-G', '-W', '-p', 'trusted.pub', '-s', 'trusted.key']);
    minisign(keys, ['-G', '-W', '-p', 'other.pub', '-s', 'other.key']);
    xvfb = await startXvfb();
    sim = await startAgentSim(['--sample']);
    feed = await startHttpsServer('zorvane-update-feed-', (req, res) => {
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
  });
  after(async () => {
    feed?.stop();
    await sim?.stop();
    await xvfb?.stop();
    if (keys) fs.rmSync(keys, { recursive: true, force: true });
  });

  // Serves `bytes` as the package of version 9.0.0, signed with the key pair `key`.
  function offerPackage(bytes, key) {
    packageBytes = bytes;
    fs.writeFileSync(path.join(keys, 'package'), bytes);
    minisign(keys, ['-S', '-s', `${key}.key`, '-m', 'package', '-x', 'package.minisig', '-t', 'zorvane e2e']);
    offer = {
      version: '9.0.0',
      notes: 'Fixes',
      pub_date: '2026-12-01T10:00:00Z',
      platforms: {
        'linux-x86_64': { signature: base64(path.join(keys, 'package.minisig')), url: `${feed.origin}/package` },
      },
    };
    served.package = 0;
  }

  // The program, trusting the "trusted" key and the feed's certificate, installing to `target`.
  // Its own start-up check finds no update; the tests offer one afterwards.
  async function launch(target) {
    offer = null;
    served.feed = 0;
    const app = await launchApp({
      display: xvfb.display,
      sim,
      serviceState: 4,
      env: {
        ZORVANE_TEST_UPDATE_ENDPOINT: `${feed.origin}/update.json`,
        ZORVANE_TEST_CA_FILE: feed.cert,
        ZORVANE_TEST_UPDATE_PUBKEY: base64(path.join(keys, 'trusted.pub')),
        ZORVANE_TEST_UPDATE_TARGET: target,
      },
    });
    await waitFor('the start-up update check', () => served.feed > 0, { timeout: 30000 });
    return app;
  }

  async function checkForUpdate(session) {
    const found = await session.invoke('plugin:updater|check', {});
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.equal(found.value.version, '9.0.0');
    return found.value.rid;
  }

  describe('refusals', () => {
    let app;
    const target = '/nonexistent-zorvane-folder/zorvane-ui';
    before(async () => {
      app = await launch(target);
    });
    after(async () => {
      await app?.stop();
    });
    const packageFolders = () => fs.readdirSync(path.join(app.dir, 'tmp')).filter((name) => name.startsWith('zorvane-update-'));

    test('a package signed with another key is refused before it is fetched', async () => {
      offerPackage(Buffer.from('#!/bin/sh\necho other\n'), 'other');
      const rid = await checkForUpdate(app.session);
      const done = await app.session.invoke('plugin:updater|download_and_install', { onEvent: 0, rid });
      assert.deepEqual(done, {
        ok: false,
        error: `invalid update signature: signed with key ${keyId(path.join(keys, 'other.pub'))}, but the trusted key is ${keyId(path.join(keys, 'trusted.pub'))}`,
      });
      assert.equal(served.package, 0, 'the package was fetched');
    });

    test('a failed installation leaves no package behind', async () => {
      offerPackage(Buffer.from('#!/bin/sh\necho new\n'), 'trusted');
      const rid = await checkForUpdate(app.session);
      const done = await app.session.invoke('plugin:updater|download_and_install', { onEvent: 0, rid });
      assert.deepEqual(done, {
        ok: false,
        error: 'install: cannot create a file in /nonexistent-zorvane-folder: No such file or directory',
      });
      assert.equal(served.package, 1);
      assert.deepEqual(packageFolders(), []);
      // A package that waits for its installation is not on disk either.
      const again = await checkForUpdate(app.session);
      assert.deepEqual(await app.session.invoke('plugin:updater|download', { onEvent: 0, rid: again }), { ok: true, value: null });
      assert.equal(served.package, 2);
      assert.deepEqual(packageFolders(), []);
    });
  });

  test('the relaunched image inherits no child and no descriptor of the old one', async () => {
    const dir = tempDir('zorvane-update-target-');
    const target = path.join(dir, 'zorvane-ui');
    const marker = path.join(dir, 'relaunched');
    const app = await launch(target);
    let pid = null;
    try {
      offerPackage(Buffer.from(recorderPackage(marker)), 'trusted');
      const rid = await checkForUpdate(app.session);
      // The answer may not reach the page before the relaunch ends it.
      app.session.invoke('plugin:updater|download_and_install', { onEvent: 0, rid }).catch(() => {});
      pid = Number(await waitFor('the relaunch', () => fs.existsSync(marker) && fs.readFileSync(marker, 'utf8').trim(), { timeout: 30000 }));
      await waitFor('the package to settle', () => fs.readFileSync(`/proc/${pid}/comm`, 'utf8') === 'sleep\n');
      assert.equal(fs.readFileSync(target, 'utf8'), recorderPackage(marker));
      assert.deepEqual(children(pid), []);
      // The old image's reporter was stopped for the relaunch, not replaced as if it had died.
      assert.doesNotMatch(app.log(), /crash reporter \d+ ended/);
      assert.deepEqual(
        descriptors(pid).map((d) => d.split(' ')[0]),
        ['0', '1', '2'],
        descriptors(pid).join('\n'),
      );
    } finally {
      if (pid) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
      await app.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
