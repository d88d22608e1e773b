// The ends of the update journey in the real program, against a loopback https feed whose
// packages are signed with Debian's minisign: a package signed with another key is refused before
// it is fetched, one that could not be installed is not fetched either, a failed installation
// leaves no package behind, an install killed halfway leaves nothing beside the target (and what
// an earlier one left goes at start-up), and the relaunch hands the new image nothing of the old
// one (no child, no descriptor beyond the standard three).
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Worker } from 'node:worker_threads';
import assert from 'node:assert/strict';
import { killIfRunning, launchApp, recorderPackage, startAgentSim, startSignedUpdateFeed, startXvfb, tempDir, waitFor } from './lib.mjs';
import { processesOf } from './memory.mjs';

// The key id as minisign prints it in the key file's comment.
const keyId = (file) => /public key ([0-9A-F]+)/.exec(fs.readFileSync(file, 'utf8'))[1];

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
// Kills `pid` with SIGKILL the moment it holds a descriptor of a file in `dir`, once it has held
// one of a file whose name starts with `after` (the downloaded package); watched from a thread of
// its own so that the feed's server goes on serving. Resolves to that file's name.
function killOnFileIn(pid, dir, after) {
  const worker = new Worker(
    `const fs = require('node:fs');
     const { parentPort, workerData: { pid, dir, after } } = require('node:worker_threads');
     const deadline = Date.now() + 60000;
     let armed = false;
     for (let seen = null; seen === null && Date.now() < deadline; ) {
       let fds = [];
       try { fds = fs.readdirSync('/proc/' + pid + '/fd'); } catch {}
       for (const fd of fds) {
         let link = '';
         try { link = fs.readlinkSync('/proc/' + pid + '/fd/' + fd); } catch {}
         if (link.startsWith(after)) armed = true;
         if (armed && link.startsWith(dir + '/')) {
           process.kill(pid, 'SIGKILL');
           seen = link;
           parentPort.postMessage(link);
           break;
         }
       }
     }`,
    { eval: true, workerData: { pid, dir, after } },
  );
  return new Promise((resolve) => {
    worker.once('message', resolve);
    worker.once('exit', () => resolve(null));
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

  before(async () => {
    xvfb = await startXvfb();
    sim = await startAgentSim(['--sample']);
    feed = await startSignedUpdateFeed();
  });
  after(async () => {
    feed?.stop();
    await sim?.stop();
    await xvfb?.stop();
  });

  // The program, trusting the "trusted" key and the feed's certificate, installing to `target`.
  // Its own start-up check finds no update; the tests offer one afterwards.
  async function launch(target) {
    feed.withdraw();
    feed.served.feed = 0;
    const app = await launchApp({ display: xvfb.display, sim, serviceState: 4, env: feed.env(target) });
    await waitFor('the start-up update check', () => feed.served.feed > 0, { timeout: 30000 });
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
      feed.offer(Buffer.from('#!/bin/sh\necho other\n'), 'other');
      const rid = await checkForUpdate(app.session);
      // Downloaded only: this program's target could not be installed.
      const done = await app.session.invoke('plugin:updater|download', { onEvent: 0, rid });
      assert.deepEqual(done, {
        ok: false,
        error: `invalid update signature: signed with key ${keyId(feed.keyFile('other'))}, but the trusted key is ${keyId(feed.keyFile('trusted'))}`,
      });
      assert.equal(feed.served.package, 0, 'the package was fetched');
    });

    test('an update that could not be installed is not downloaded', async () => {
      feed.offer(Buffer.from('#!/bin/sh\necho new\n'), 'trusted');
      const rid = await checkForUpdate(app.session);
      const done = await app.session.invoke('plugin:updater|download_and_install', { onEvent: 0, rid });
      assert.deepEqual(done, {
        ok: false,
        error: 'install: cannot create a file in /nonexistent-zorvane-folder: No such file or directory',
      });
      assert.equal(feed.served.package, 0, 'the package was fetched');
    });

    test('a failed installation leaves no package behind', async () => {
      feed.offer(Buffer.from('#!/bin/sh\necho new\n'), 'trusted');
      const rid = await checkForUpdate(app.session);
      // A package that waits for its installation is not on disk.
      assert.deepEqual(await app.session.invoke('plugin:updater|download', { onEvent: 0, rid }), { ok: true, value: null });
      assert.equal(feed.served.package, 1);
      assert.deepEqual(packageFolders(), []);
      assert.deepEqual(await app.session.invoke('plugin:updater|install', { rid }), {
        ok: false,
        error: 'install: cannot create a file in /nonexistent-zorvane-folder: No such file or directory',
      });
      assert.deepEqual(packageFolders(), []);
    });
  });

  test('an install killed as its copy appears leaves the target and its folder as they were', async () => {
    const dir = tempDir('zorvane-update-target-');
    const target = path.join(dir, 'zorvane-ui');
    fs.writeFileSync(target, 'old image\n', { mode: 0o755 });
    // What an install of an earlier version left when it was interrupted.
    const leftover = path.join(dir, '.zorvane-ui.update-Ab12Cd');
    fs.writeFileSync(leftover, 'part of a copy', { mode: 0o600 });
    const app = await launch(target);
    try {
      await waitFor('the leftover removed at start-up', () => !fs.existsSync(leftover));
      const pid = Number(processesOf(app).main);
      assert.ok(pid > 0, 'the program was not found');
      // Large enough that the copy takes a while.
      feed.offer(Buffer.alloc(32 << 20, '#'), 'trusted');
      const rid = await checkForUpdate(app.session);
      const killed = killOnFileIn(pid, dir, path.join(app.dir, 'tmp', 'zorvane-update-'));
      app.session.invoke('plugin:updater|download_and_install', { onEvent: 0, rid }).catch(() => {});
      const file = await killed;
      assert.ok(file, 'no copy was seen being written');
      await waitFor('the exit', () => app.exitCode() !== null);
      assert.equal(fs.readFileSync(target, 'utf8'), 'old image\n');
      assert.deepEqual(fs.readdirSync(dir), ['zorvane-ui'], `killed while writing ${file}`);
    } finally {
      await app.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the relaunched image inherits no child and no descriptor of the old one', async () => {
    const dir = tempDir('zorvane-update-target-');
    const target = path.join(dir, 'zorvane-ui');
    const marker = path.join(dir, 'relaunched');
    const app = await launch(target);
    let pid = null;
    try {
      feed.offer(Buffer.from(recorderPackage(marker)), 'trusted');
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
      killIfRunning(pid);
      await app.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
