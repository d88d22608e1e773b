// The framework's own commands in the real program: every granted key of the core plug-ins,
// called from the page of the main window, answers over the real GTK window, its web view and
// the Xvfb screen (1280 x 1024, one monitor). One program start for the whole table.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, repo, startXvfb, waitFor } from './lib.mjs';

const SCREEN = {
  name: 'screen',
  position: { x: 0, y: 0 },
  size: { width: 1280, height: 1024 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1280, height: 1024 } },
  scaleFactor: 1,
};
const MAIN_SIZE = { width: 1000, height: 800 };
const ok = (value) => ({ ok: true, value });
const refused = (error) => ({ ok: false, error });
const noTray = (key) => refused(`Command ${key} is not supported here: this build shows no tray icon`);

let xvfb;
let app;
let s;
before(async () => {
  xvfb = await startXvfb();
  app = await launchApp({ display: xvfb.display, sim: null });
  s = app.session;
  await waitFor('the bootstrap', () => s.execute('return !!window.__ZORUI__;'));
});
after(async () => {
  await app?.stop();
  await xvfb?.stop();
});

describe('granted framework commands', { timeout: 120000 }, () => {
  test('each key answers from the real window, web view and screen', async () => {
    const dataDir = path.join(app.home, '.local/share/com.velquor.zorvane-ui');
    fs.mkdirSync(path.join(dataDir, 'icons'), { recursive: true });
    fs.copyFileSync(path.join(repo, 'app/config/icons/32x32.png'), path.join(dataDir, 'icons/app.png'));
    fs.writeFileSync(path.join(app.home, 'outside.png'), fs.readFileSync(path.join(repo, 'app/config/icons/32x32.png')));
    fs.symlinkSync(path.join(app.home, 'outside.png'), path.join(dataDir, 'icons/link.png'));

    // [key, args, expected answer, or a check of the answer]
    const rows = [
      ['plugin:app|version', {}, ok('0.5.2')],
      ['plugin:app|name', {}, ok('Velquor')],
      ['plugin:app|identifier', {}, ok('com.velquor.zorvane-ui')],
      ['plugin:app|shell_version', {}, ok('0.1.0')],
      ['plugin:app|bundle_type', {}, ok(null)],
      ['plugin:app|register_listener', { event: 'back-button', handler: 3 }, ok(null)],
      ['plugin:app|remove_listener', { event: 'back-button', channelId: 3 }, ok(null)],

      ['plugin:window|get_all_windows', {}, ok(['main'])],
      ['plugin:window|title', {}, ok('Velquor')],
      ['plugin:window|inner_size', {}, ok(MAIN_SIZE)],
      // No window manager runs on the virtual screen: no frame, placed at the origin.
      ['plugin:window|outer_size', {}, ok(MAIN_SIZE)],
      ['plugin:window|inner_position', {}, ok({ x: 0, y: 0 })],
      ['plugin:window|outer_position', {}, ok({ x: 0, y: 0 })],
      ['plugin:window|scale_factor', {}, ok(1)],
      ['plugin:window|theme', {}, ok('light')],
      ['plugin:window|is_visible', {}, ok(true)],
      ['plugin:window|is_focused', {}, (a) => a.ok && typeof a.value === 'boolean'],
      ['plugin:window|is_always_on_top', {}, ok(false)],
      ['plugin:window|is_closable', {}, ok(true)],
      ['plugin:window|is_decorated', {}, ok(true)],
      ['plugin:window|is_enabled', {}, ok(true)],
      ['plugin:window|is_fullscreen', {}, ok(false)],
      ['plugin:window|is_maximizable', {}, ok(true)],
      ['plugin:window|is_minimizable', {}, ok(true)],
      ['plugin:window|is_minimized', {}, ok(false)],
      ['plugin:window|is_resizable', {}, ok(true)],
      ['plugin:window|is_maximized', {}, ok(false)],
      ['plugin:window|internal_toggle_maximize', {}, ok(null)],
      ['plugin:window|current_monitor', {}, ok(SCREEN)],
      ['plugin:window|primary_monitor', {}, ok(SCREEN)],
      ['plugin:window|available_monitors', {}, ok([SCREEN])],
      ['plugin:window|monitor_from_point', { x: 1279, y: 1023 }, ok(SCREEN)],
      ['plugin:window|monitor_from_point', { x: 1280, y: 0 }, ok(null)],
      [
        'plugin:window|cursor_position',
        {},
        (a) => a.ok && a.value.x >= 0 && a.value.x < 1280 && a.value.y >= 0 && a.value.y < 1024,
      ],
      ['plugin:window|title', { label: 'other' }, refused('window not found: other')],

      ['plugin:webview|get_all_webviews', {}, ok([{ label: 'main', windowLabel: 'main' }])],
      ['plugin:webview|webview_position', {}, ok({ x: 0, y: 0 })],
      ['plugin:webview|webview_size', { label: 'main' }, ok(MAIN_SIZE)],
      [
        'plugin:webview|internal_toggle_devtools',
        {},
        refused('developer tools are only available in a development build'),
      ],

      ['plugin:path|normalize', { path: 'a/../../b/./c' }, ok('../b/c')],
      ['plugin:path|join', { paths: ['/x', 'y', '..', 'z.png'] }, ok('/x/z.png')],
      ['plugin:path|resolve', { paths: ['/x', 'y/'] }, ok('/x/y')],
      ['plugin:path|dirname', { path: '/x/y/z.png' }, ok('/x/y')],
      ['plugin:path|extname', { path: 'z.tar.gz' }, ok('.gz')],
      ['plugin:path|basename', { path: '/x/y/z.png' }, ok('z.png')],
      ['plugin:path|is_absolute', { path: '/x' }, ok(true)],
      ['plugin:path|resolve_directory', { directory: 'AppData' }, ok(dataDir)],
      ['plugin:path|resolve_directory', { directory: 'Home', path: 'a' }, ok(path.join(app.home, 'a'))],

      ['plugin:image|from_path', { path: 'icons/app.png' }, ok(1)],
      ['plugin:image|size', { rid: 1 }, ok({ width: 32, height: 32 })],
      // Two pixels as ImageMagick reads the file: transparent corner, opaque centre.
      [
        'plugin:image|rgba',
        { rid: 1 },
        (a) =>
          a.ok &&
          a.value.length === 32 * 32 * 4 &&
          a.value.slice(0, 4).join() === '0,0,0,0' &&
          a.value.slice((16 * 32 + 16) * 4, (16 * 32 + 16) * 4 + 4).join() === '220,226,232,255',
      ],
      ['plugin:image|new', { width: 1, height: 1, rgba: [9, 8, 7, 6] }, ok(2)],
      ['plugin:image|rgba', { rid: 2 }, ok([9, 8, 7, 6])],
      [
        'plugin:image|from_bytes',
        { bytes: [...fs.readFileSync(path.join(repo, 'app/config/icons/32x32.png'))] },
        ok(3),
      ],
      [
        'plugin:image|from_path',
        { path: '../../../outside.png' },
        refused(`the path must lie inside the application's data directory: ../../../outside.png (a ".." part)`),
      ],
      [
        'plugin:image|from_path',
        { path: 'icons/link.png' },
        refused(`the path must lie inside the application's data directory: icons/link.png (a symbolic link)`),
      ],
      ['plugin:resources|close', { rid: 2 }, ok(null)],
      ['plugin:resources|close', { rid: 2 }, refused('resource id 2 is invalid')],
      ['plugin:image|size', { rid: 3 }, ok({ width: 32, height: 32 })],

      ...[
        'get_by_id',
        'new',
        'remove_by_id',
        'set_icon',
        'set_icon_as_template',
        'set_menu',
        'set_show_menu_on_left_click',
        'set_temp_dir_path',
        'set_title',
        'set_tooltip',
        'set_visible',
      ].map((c) => [`plugin:tray|${c}`, {}, noTray(`plugin:tray|${c}`)]),
    ];
    for (const [key, args, expected] of rows) {
      const answer = await s.invoke(key, args);
      if (typeof expected === 'function') assert.ok(expected(answer), `${key}: ${JSON.stringify(answer).slice(0, 300)}`);
      else assert.deepEqual(answer, expected, `${key} ${JSON.stringify(args)}`);
    }
  });

  test('events the page emits reach its own listeners, and emit_to only the named web view', async () => {
    await s.execute(`
      window.__heard = [];
      window.__heardId = window.__ZORUI__.registerCallback((m) => window.__heard.push([m.event, m.payload]));`);
    const handler = await s.execute('return window.__heardId;');
    const listened = await s.invoke('plugin:event|listen', { event: 'e2e-ping', target: { kind: 'Any' }, handler });
    assert.equal(listened.ok, true);
    const sends = [
      ['plugin:event|emit', { event: 'e2e-ping', payload: { n: 1 } }],
      ['plugin:event|emit_to', { target: { kind: 'Webview', label: 'submission-form' }, event: 'e2e-ping', payload: 2 }],
      ['plugin:event|emit_to', { target: { kind: 'WebviewWindow', label: 'main' }, event: 'e2e-ping', payload: 3 }],
    ];
    for (const [key, args] of sends) assert.deepEqual(await s.invoke(key, args), ok(null), key);
    const heard = await waitFor('two events', async () => {
      const h = await s.execute('return window.__heard;');
      return h.length >= 2 ? h : null;
    });
    assert.deepEqual(heard, [
      ['e2e-ping', { n: 1 }],
      ['e2e-ping', 3],
    ]);
    assert.deepEqual(await s.invoke('plugin:event|unlisten', { event: 'e2e-ping', eventId: listened.value }), ok(null));
  });
});
