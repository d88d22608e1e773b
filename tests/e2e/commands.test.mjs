// The framework's own commands in the real program: every granted key of the core plug-ins,
// called from the page of the main window, answers over the real GTK window, its web view and
// the Xvfb screen (1280 x 1024, one monitor). One program start for the whole table.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build, launchApp, pixel, repo, screenshot, startOnDisplay, startXvfb, waitFor, xtool } from './lib.mjs';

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
// A square of one colour, as plugin:image|new takes it.
const square = (side, [r, g, b]) => Array.from({ length: side * side }, () => [r, g, b, 255]).flat();

let xvfb;
let app;
let s;
const x = (program, ...args) => xtool(xvfb.display, program, args);

// The program's windows that are shown now and carry the window type `type` (for example
// "_NET_WM_WINDOW_TYPE_POPUP_MENU").
function shownWindows(type) {
  let ids;
  try {
    ids = x('xdotool', 'search', '--onlyvisible', '--class', 'zorvane-ui-test').split('\n').filter(Boolean);
  } catch {
    return []; // xdotool ends with 1 when nothing matches
  }
  return ids.filter((id) => x('xprop', '-id', id, '_NET_WM_WINDOW_TYPE').includes(type));
}

// Left-over pop-up menus of earlier tests hold the pointer: closed first.
async function closeMenus() {
  await waitFor('no open menu', () => {
    if (shownWindows('_NET_WM_WINDOW_TYPE_POPUP_MENU').length === 0) return true;
    x('xdotool', 'key', 'Escape');
    return false;
  });
}

// The program's icons embedded in trayer's panel and shown: name, size and screen position.
function trayIcons() {
  const lines = x('xwininfo', '-root', '-tree').split('\n');
  const panel = lines.findIndex((l) => l.includes('("panel" "trayer")'));
  if (panel < 0) return [];
  const depth = (l) => l.length - l.trimStart().length;
  const icons = [];
  for (let i = panel + 1; i < lines.length && depth(lines[i]) > depth(lines[panel]); i++) {
    const m = /(0x[0-9a-f]+) "(.*)": \("zorvane-ui-test" "Zorvane-ui-test"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)/.exec(lines[i]);
    if (m && x('xwininfo', '-id', m[1]).includes('Map State: IsViewable')) {
      const [width, height, left, top] = m.slice(3).map(Number);
      icons.push({ name: m[2], width, height, centre: [left + (width >> 1), top + (height >> 1)] });
    }
  }
  return icons;
}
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

    const trayClicks = await s.execute(
      'window.__trayClicks = []; return window.__ZORUI__.registerCallback((id) => window.__trayClicks.push(id));',
    );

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
      // No window manager: X's focus follows the pointer, which starts over the window.
      ['plugin:window|is_focused', {}, ok(true)],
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
      ['plugin:path|resolve_directory', { directory: 'Resource' }, ok(build)],
      ['plugin:path|resolve_directory', { directory: 'Font' }, ok(path.join(app.home, '.local/share/fonts'))],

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
      // A closed image is answered as resources|close answers it.
      ['plugin:image|rgba', { rid: 2 }, refused('resource id 2 is invalid')],
      ['plugin:image|size', { rid: 3 }, ok({ width: 32, height: 32 })],

      ['plugin:menu|new', { kind: 'MenuItem', options: { id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O' } }, ok([4, 'open'])],
      ['plugin:menu|new', { kind: 'Check', options: { id: 'dark', text: 'Dark', checked: true } }, ok([5, 'dark'])],
      ['plugin:menu|new', { kind: 'Icon', options: { id: 'logo', text: 'Logo', icon: 3 } }, ok([6, 'logo'])],
      ['plugin:menu|new', { kind: 'Predefined', options: { id: 'copy', item: 'Copy' } }, ok([7, 'copy'])],
      ['plugin:menu|new', { kind: 'Submenu', options: { id: 'more', text: 'More', items: [[6, 'Icon']] } }, ok([8, 'more'])],
      ['plugin:menu|new', { kind: 'Menu', options: { id: 'bar', items: [[8, 'Submenu']] } }, ok([9, 'bar'])],
      ['plugin:menu|append', { rid: 8, kind: 'Submenu', items: [[5, 'Check']] }, ok(null)],
      ['plugin:menu|prepend', { rid: 8, kind: 'Submenu', items: [[4, 'MenuItem']] }, ok(null)],
      ['plugin:menu|insert', { rid: 8, kind: 'Submenu', items: [[7, 'Predefined']], position: 1 }, ok(null)],
      [
        'plugin:menu|items',
        { rid: 8, kind: 'Submenu' },
        ok([
          [4, 'MenuItem', 'open'],
          [7, 'Predefined', 'copy'],
          [6, 'Icon', 'logo'],
          [5, 'Check', 'dark'],
        ]),
      ],
      ['plugin:menu|get', { rid: 9, kind: 'Menu', id: 'dark' }, ok([5, 'Check', 'dark'])],
      ['plugin:menu|text', { rid: 8, kind: 'Submenu' }, ok('More')],
      ['plugin:menu|set_text', { rid: 4, kind: 'MenuItem', text: 'Open file' }, ok(null)],
      ['plugin:menu|is_enabled', { rid: 4, kind: 'MenuItem' }, ok(true)],
      ['plugin:menu|set_enabled', { rid: 6, kind: 'Icon', enabled: false }, ok(null)],
      ['plugin:menu|is_checked', { rid: 5, kind: 'Check' }, ok(true)],
      ['plugin:menu|set_checked', { rid: 5, kind: 'Check', checked: false }, ok(null)],
      ['plugin:menu|set_accelerator', { rid: 4, kind: 'MenuItem', accelerator: 'Ctrl+Shift+O' }, ok(null)],
      ['plugin:menu|set_icon', { rid: 6, kind: 'Icon', icon: 1 }, ok(null)],
      ['plugin:menu|remove', { rid: 8, kind: 'Submenu', item: [7, 'Predefined'] }, ok(null)],
      ['plugin:menu|remove_at', { rid: 8, kind: 'Submenu', position: 5 }, ok(null)],
      ['plugin:menu|create_default', {}, (a) => a.ok && Number.isInteger(a.value[0]) && typeof a.value[1] === 'string'],
      ['plugin:menu|popup', { rid: 9, kind: 'Menu', at: { x: 40, y: 40 } }, ok(null)],
      [
        'plugin:menu|set_as_help_menu_for_nsapp',
        { rid: 9 },
        refused(
          'Command plugin:menu|set_as_help_menu_for_nsapp is not supported here: the macOS application menu has no counterpart here',
        ),
      ],
      [
        'plugin:menu|set_as_windows_menu_for_nsapp',
        { rid: 9 },
        refused(
          'Command plugin:menu|set_as_windows_menu_for_nsapp is not supported here: the macOS application menu has no counterpart here',
        ),
      ],

      // No tray host runs yet: the icon answers like one on a desktop without a tray.
      ['plugin:image|new', { width: 16, height: 16, rgba: square(16, [255, 0, 0]) }, ok(29)],
      ['plugin:menu|new', { kind: 'MenuItem', options: { id: 'tray-open', text: 'Open' }, handler: trayClicks }, ok([30, 'tray-open'])],
      ['plugin:menu|new', { kind: 'Menu', options: { id: 'tray-menu', items: [[30, 'MenuItem']] } }, ok([31, 'tray-menu'])],
      [
        'plugin:tray|new',
        { options: { id: 'velquor', icon: 29, tooltip: 'Velquor', title: 'Velquor tray', menu: [31, 'Menu'] } },
        ok([32, 'velquor']),
      ],
      ['plugin:tray|new', { options: { id: 'velquor' } }, refused('a tray icon with the id `velquor` exists already')],
      ['plugin:tray|get_by_id', { id: 'velquor' }, ok(33)],
      ['plugin:tray|get_by_id', { id: 'nobody' }, ok(null)],
      ['plugin:tray|set_icon_as_template', { rid: 32, asTemplate: true }, ok(null)],
      ['plugin:tray|set_temp_dir_path', { rid: 33, path: app.home }, ok(null)],
      ['plugin:tray|set_show_menu_on_left_click', { rid: 33, onLeft: true }, ok(null)],
      [
        'plugin:tray|set_menu',
        { rid: 32, menu: [30, 'MenuItem'] },
        refused('invalid args `menu` for command `plugin:tray|set_menu`: resource id 30 is a MenuItem, not a menu or submenu'),
      ],
      ['plugin:tray|set_tooltip', { rid: 1, tooltip: 'x' }, refused('resource id 1 is not a tray icon')],
      ['plugin:tray|new', {}, ok([34, 'tray-icon-1'])],
      ['plugin:tray|remove_by_id', { id: 'tray-icon-1' }, ok(null)],
      ['plugin:tray|set_title', { rid: 34, title: 'gone' }, refused('the tray icon `tray-icon-1` was removed')],
    ];
    for (const [key, args, expected] of rows) {
      const answer = await s.invoke(key, args);
      if (typeof expected === 'function') assert.ok(expected(answer), `${key}: ${JSON.stringify(answer).slice(0, 300)}`);
      else assert.deepEqual(answer, expected, `${key} ${JSON.stringify(args)}`);
    }
  });

  test('a menu bar takes its place above the web view; the window keeps its size', async () => {
    assert.deepEqual(await s.invoke('plugin:menu|set_as_window_menu', { rid: 9, kind: 'Menu' }), ok(null));
    const [position, size] = await waitFor('the web view below the bar', async () => {
      const p = await s.invoke('plugin:webview|webview_position', {});
      const z = await s.invoke('plugin:webview|webview_size', {});
      return p.value.y > 0 ? [p.value, z.value] : null;
    });
    assert.equal(position.x, 0);
    assert.deepEqual({ width: size.width, height: size.height + position.y }, MAIN_SIZE);
    assert.deepEqual(await s.invoke('plugin:window|inner_size', {}), ok(MAIN_SIZE));
    screenshot(xvfb.display, path.join(build, 'e2e-menu-bar.png'));
    // A child web view lies where the page put it over the main web view, below the bar.
    const options = { url: 'https://127.0.0.1:1/form', x: 240, y: 10, width: 500, height: 300, label: 'form' };
    assert.deepEqual(await s.invoke('plugin:webview|create_webview', { windowLabel: 'main', options }), ok(null));
    assert.deepEqual(
      await s.invoke('plugin:webview|get_all_webviews', {}),
      ok([
        { label: 'main', windowLabel: 'main' },
        { label: 'form', windowLabel: 'main' },
      ]),
    );
    assert.deepEqual(await s.invoke('plugin:webview|webview_position', { label: 'form' }), ok({ x: 240, y: 10 + position.y }));
    assert.deepEqual(await s.invoke('plugin:webview|webview_size', { label: 'form' }), ok({ width: 500, height: 300 }));
    assert.deepEqual(await s.invoke('plugin:webview|webview_close', { label: 'form' }), ok(null));
    // A pop-up menu at the pointer.
    assert.deepEqual(await s.invoke('plugin:menu|popup', { rid: 9 }), ok(null));
    const created = await s.invoke('plugin:menu|create_default', {});
    assert.deepEqual(await s.invoke('plugin:menu|set_as_app_menu', { rid: created.value[0] }), ok(null));
  });

  test('events the page emits reach its own listeners, and emit_to only the named web view', async () => {
    await s.execute(`
      window.__heard = [];
      window.__heardId = window.__ZORUI__.registerCallback((m) => window.__heard.push([m.event, m.payload]));`);
    const handler = await s.execute('return window.__heardId;');
    const listened = await s.invoke('plugin:event|listen', { event: 'e2e-ping', target: { kind: 'Any' }, handler });
    assert.ok(listened.ok && Number.isInteger(listened.value) && listened.value > 0, JSON.stringify(listened));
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
    // Listener ids count up in the web view; an unlistened id hears nothing more.
    const second = { event: 'e2e-pong', target: { kind: 'Any' }, handler };
    assert.deepEqual(await s.invoke('plugin:event|listen', second), ok(listened.value + 1));
    assert.deepEqual(await s.invoke('plugin:event|unlisten', { event: 'e2e-ping', eventId: listened.value }), ok(null));
    assert.deepEqual(await s.invoke('plugin:event|emit', { event: 'e2e-ping', payload: 4 }), ok(null));
    assert.deepEqual(await s.invoke('plugin:event|emit', { event: 'e2e-pong', payload: 5 }), ok(null));
    await waitFor('the pong', async () => (await s.execute('return window.__heard.length;')) === 3);
    assert.deepEqual((await s.execute('return window.__heard;')).slice(2), [['e2e-pong', 5]]);
  });

  test('the tray icon shows in a tray host: image, title, tooltip, its menu on a click, hidden, removed', async () => {
    const trayer = startOnDisplay(xvfb.display, 'trayer', [
      '--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '100', '--heighttype', 'pixel', '--height', '32',
    ]);
    try {
      // The icon made before the tray host started moves into it, as its own embedded window.
      const [icon] = await waitFor('the icon in the tray', () => trayIcons().find((i) => i.width > 1) && trayIcons());
      assert.equal(icon.name, 'Velquor tray');
      const [cx, cy] = icon.centre;
      assert.equal(pixel(xvfb.display, cx, cy), '255,0,0');
      const blue = await s.invoke('plugin:image|new', { width: 16, height: 16, rgba: square(16, [0, 0, 255]) });
      assert.deepEqual(await s.invoke('plugin:tray|set_icon', { rid: 32, icon: blue.value }), ok(null));
      await waitFor('the new image', () => pixel(xvfb.display, cx, cy) === '0,0,255');
      assert.deepEqual(await s.invoke('plugin:tray|set_title', { rid: 33, title: 'Velquor 2' }), ok(null));
      await waitFor('the new title', () => trayIcons()[0]?.name === 'Velquor 2');

      await closeMenus();
      x('xdotool', 'mousemove', String(cx), String(cy));
      await waitFor('the tooltip', () => shownWindows('_NET_WM_WINDOW_TYPE_TOOLTIP').length === 1);

      // A left click pops up the icon's menu at the pointer; its item reaches the page's handler.
      x('xdotool', 'click', '1');
      const [menu] = await waitFor('the menu', () => {
        const shown = shownWindows('_NET_WM_WINDOW_TYPE_POPUP_MENU');
        return shown.length ? shown : null;
      });
      const geometry = x('xdotool', 'getwindowgeometry', menu);
      const [, left, top] = /Position: (\d+),(\d+)/.exec(geometry).map(Number);
      const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(geometry).map(Number);
      x('xdotool', 'mousemove', String(left + (width >> 1)), String(top + (height >> 1)), 'click', '1');
      assert.deepEqual(await waitFor('the click', () => s.execute('return window.__trayClicks.length ? window.__trayClicks : null;')), ['tray-open']);

      // Hidden and shown again; a removed icon leaves the tray.
      assert.deepEqual(await s.invoke('plugin:tray|set_visible', { rid: 32, visible: false }), ok(null));
      await waitFor('the icon hidden', () => trayIcons().length === 0);
      assert.deepEqual(await s.invoke('plugin:tray|set_visible', { rid: 32, visible: true }), ok(null));
      await waitFor('the icon back', () => trayIcons().length === 1);
      assert.deepEqual(await s.invoke('plugin:tray|remove_by_id', { id: 'velquor' }), ok(null));
      await waitFor('the icon removed', () => trayIcons().length === 0);
      assert.deepEqual(await s.invoke('plugin:tray|get_by_id', { id: 'velquor' }), ok(null));
    } finally {
      await trayer.stop();
    }
  });

  test('under a window manager the window is framed, maximizes and takes the focus', async () => {
    // Away from the window, whose focus then follows no pointer; no menu holds the pointer.
    await closeMenus();
    x('xdotool', 'mousemove', '1200', '1000');
    const wm = startOnDisplay(xvfb.display, 'openbox', ['--sm-disable']);
    try {
      const outer = await waitFor('the frame', async () => {
        const size = (await s.invoke('plugin:window|outer_size', {})).value;
        return size.height > MAIN_SIZE.height ? size : null;
      });
      const [id] = x('xdotool', 'search', '--onlyvisible', '--name', '^Velquor$').split('\n');
      const state = () => x('xprop', '-id', id, '_NET_WM_STATE');
      assert.deepEqual(await s.invoke('plugin:window|is_maximized', {}), ok(false));
      assert.deepEqual(await s.invoke('plugin:window|internal_toggle_maximize', {}), ok(null));
      await waitFor('maximised', async () => (await s.invoke('plugin:window|is_maximized', {})).value);
      assert.match(state(), /_NET_WM_STATE_MAXIMIZED_VERT/);
      assert.match(state(), /_NET_WM_STATE_MAXIMIZED_HORZ/);
      assert.deepEqual(await s.invoke('plugin:window|outer_size', {}), ok({ width: 1280, height: 1024 }));
      assert.deepEqual(await s.invoke('plugin:window|internal_toggle_maximize', {}), ok(null));
      await waitFor('restored', async () => !(await s.invoke('plugin:window|is_maximized', {})).value);
      assert.doesNotMatch(state(), /MAXIMIZED/);
      await waitFor('the old size', async () => (await s.invoke('plugin:window|outer_size', {})).value.height === outer.height);
      assert.deepEqual(await s.invoke('plugin:window|inner_size', {}), ok(MAIN_SIZE));

      // Not focused until it is activated.
      assert.deepEqual(await s.invoke('plugin:window|is_focused', {}), ok(false));
      x('xdotool', 'windowactivate', id);
      await waitFor('the focus', async () => (await s.invoke('plugin:window|is_focused', {})).value);
    } finally {
      await wm.stop();
    }
  });
});
