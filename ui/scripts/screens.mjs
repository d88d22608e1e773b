// Real-browser look at the built page: serves dist/ on loopback, loads it in Debian's
// Chromium with a scripted native side injected before the page's scripts, and saves one
// screenshot per screen. Also checks the build's shape and a few drawn styles.
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, '..', 'dist');
const outDir = resolve(process.argv[2] ?? resolve(here, '..', '..', 'build', 'screens'));
const failures = [];
let passed = 0;
const check = (ok, what) => {
  if (ok) passed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
};

// --- the build's shape: index.html, one stylesheet and one script with hashed names
function listFiles(dir, prefix = '') {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? listFiles(p, `${prefix}${name}/`) : [`${prefix}${name}`];
  });
}
const files = listFiles(dist).sort();
const css = files.filter((f) => /^assets\/[\w-]+-[\w-]{8}\.css$/.test(f));
const js = files.filter((f) => /^assets\/[\w-]+-[\w-]{8}\.js$/.test(f));
check(files.length === 3 && files.includes('index.html') && css.length === 1 && js.length === 1,
  `dist holds exactly index.html, one hashed stylesheet and one hashed script (${files.join(', ')})`);
const html = readFileSync(join(dist, 'index.html'), 'utf8');
check(html.includes(`<script type="module" crossorigin src="/${js[0]}">`), 'index.html loads the script as a crossorigin module');
check(html.includes(`<link rel="stylesheet" crossorigin href="/${css[0]}">`), 'index.html links the stylesheet with crossorigin');
check(/<body class="dark">\s*<div id="app"><\/div>\s*<\/body>/.test(html), 'body is dark with one empty #app');

// --- a small valid PDF, made here so that nothing is fetched from outside
function makePdf(lines) {
  const content = ['BT', '/F1 22 Tf', '60 740 Td', ...lines.flatMap((l, i) => [i ? '0 -34 Td' : '', `(${l}) Tj`]), 'ET']
    .filter(Boolean)
    .join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  out += offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('');
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1').toString('base64');
}

// --- the scripted native side, injected at document start like the shell's bootstrap
function fakeNative(scenario) {
  const never = () => new Promise(() => undefined);
  const callbacks = new Map();
  const listeners = [];
  let nextCallback = 1;
  let nextEvent = 1;
  const answers = {
    'plugin:app|version': () => '0.5.2',
    'plugin:updater|check': () => null,
    check_svc_status: () => 'running',
    install_svc: () => null,
    start_svc: () => null,
    stop_svc: () => null,
    get_ipc_state: () => scenario.state,
    zmq_login: () => null,
    zmq_sign_out: () => null,
    'plugin:event|listen': (a) => {
      const eventId = nextEvent++;
      listeners.push({ event: a.event, eventId, handler: a.handler });
      return eventId;
    },
    'plugin:event|unlisten': () => null,
    'plugin:http|fetch': () => 1,
    'plugin:http|fetch_send': () => ({ status: 200, statusText: 'OK', url: '', headers: [], rid: 2 }),
    'plugin:http|fetch_read_body': () => {
      const chunk = scenario.pdf;
      scenario.pdf = null;
      return chunk;
    },
    'plugin:webview|create_webview': () => null,
    'plugin:webview|set_webview_size': () => null,
    'plugin:webview|set_webview_focus': () => null,
    'plugin:webview|webview_close': () => null,
  };
  for (const [cmd, how] of Object.entries(scenario.override ?? {})) {
    answers[cmd] = how === 'never' ? never : typeof how === 'string' ? () => how : () => Promise.reject(how.reject);
  }
  window.__ZORUI__ = {
    invoke: (cmd, args) => {
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`no answer for ${cmd}`);
      return new Promise((res) => setTimeout(res, 5)).then(() => answer(args));
    },
    registerCallback: (fn) => {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id) => callbacks.delete(id),
    dispatch: (id, message) => callbacks.get(id)?.(message),
  };
}

const now = Date.now();
const user = {
  userId: 'u-1',
  username: 'jdoe',
  meta: { email: 'jane.doe@northhigh.test', school: 'North High School', firstName: 'Jane', lastName: 'Doe' },
};
const baseState = { connected: true, connStatus: true, version: 66048, apiEndpoint: 'https://api.test', authInfo: null, session: null };
const runningSession = {
  state: 'Running',
  id: 'sess-7f3a21',
  name: 'Algebra II — Final Exam',
  attachments: [
    { name: 'Exam paper.pdf', size: 482133, url: 'https://docs.test/exam.pdf' },
    { name: 'Formula sheet.pdf', size: 91201, url: 'https://docs.test/formulas.pdf' },
  ],
  formUrl: 'https://forms.test/submit',
  startTime: now - 25 * 60_000,
  endTime: null,
  scheduledStartTime: now - 30 * 60_000,
  scheduledEndTime: now + 65 * 60_000 + 12_000,
};

const scenarios = [
  {
    name: 'splash',
    scenario: { state: baseState, override: { check_svc_status: 'never' } },
    ready: '.splash-label',
    expect: async (page) => {
      check((await page.textContent('.splash-label')) === 'Checking service\u2026', 'splash shows "Checking service…"');
      check((await page.textContent('.splash-version')) === 'v0.5.2', 'splash shows the version');
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      check(bg === 'rgb(41, 41, 41)', `body uses the dark --bg (${bg})`);
    },
  },
  {
    name: 'splash-error',
    scenario: {
      state: baseState,
      override: { check_svc_status: 'not_installed', install_svc: { reject: 'ShellExecuteW failed (code: 5)' } },
    },
    ready: 'button.btn',
  },
  {
    name: 'login-message',
    scenario: {
      state: baseState,
      override: { zmq_login: { reject: 'Login failed (401 Unauthorized): {"message":"Invalid credentials"}' } },
    },
    ready: 'input[name="username"]',
    act: async (page) => {
      await page.fill('input[name="username"]', 'jdoe');
      await page.fill('input[name="password"]', 'wrong-password');
      await page.click('button');
      await page.waitForSelector('.card > p.error');
      await page.click('input[name="password"]');
    },
    expect: async (page) => {
      check((await page.textContent('.card > p.error')) === 'Incorrect username or password.', 'login shows the mapped message');
    },
  },
  {
    name: 'dashboard',
    scenario: {
      state: {
        ...baseState,
        authInfo: user,
        session: { ...runningSession, state: 'Idle', scheduledStartTime: now + 86_400_000, scheduledEndTime: now + 90_000_000 },
      },
    },
    ready: '.hdr-welcome',
    expect: async (page) => {
      check((await page.textContent('.hdr-welcome h3')) === 'Jane Doe', 'dashboard greets the user');
      check((await page.$$('.card-sys-check.issue')).length === 0, 'system checks pass');
    },
  },
  {
    name: 'dashboard-sign-out',
    scenario: { state: { ...baseState, authInfo: user } },
    ready: '.btn-sign-out',
    act: async (page) => {
      await page.click('.btn-sign-out');
      await page.waitForSelector('.dialog');
    },
    expect: async (page) => {
      const z = await page.evaluate(() => getComputedStyle(document.querySelector('.dialog-overlay')).zIndex);
      check(z === '100', 'the sign-out dialog overlays everything');
      const focused = await page.evaluate(() => {
        const d = document.querySelector('[role="dialog"][aria-modal="true"]');
        return d && d.contains(document.activeElement) ? document.activeElement.textContent : null;
      });
      check(focused === 'Cancel', `the open sign-out dialog holds the focus, on Cancel (${focused})`);
    },
  },
  {
    name: 'dashboard-issues',
    scenario: { state: { ...baseState, version: 66049, connStatus: false, authInfo: user } },
    ready: '.placeholder',
  },
  {
    name: 'session-pdf',
    scenario: { state: { ...baseState, authInfo: user, session: runningSession }, pdf: makePdf(['Algebra II - Final Exam', 'Question 1. Solve x^2 - 5x + 6 = 0.', 'Question 2. Factor x^3 - 8.']) },
    ready: '.session-layout',
    act: async (page) => {
      await page.click('.sidebar-tab:nth-child(2)');
      await page.waitForSelector('.tab-content.active embed.pdf-embed');
      await page.waitForTimeout(3000); // the built-in viewer draws in its own frame
    },
    expect: async (page) => {
      const src = await page.getAttribute('embed.pdf-embed', 'src');
      const head = await page.evaluate(async (u) => new TextDecoder().decode((await (await fetch(u)).arrayBuffer()).slice(0, 8)), src.split('#')[0]);
      check(head === '%PDF-1.4', 'the embedded blob holds the fetched PDF bytes');
      check(/^blob:http:\/\/127\.0\.0\.1:\d+\/[\w-]+#toolbar=0$/.test(src ?? ''), `PDF tab embeds a blob: URL without toolbar (${src})`);
    },
  },
  {
    name: 'session-details',
    scenario: { state: { ...baseState, authInfo: user, session: runningSession } },
    ready: '.details-panel',
  },
  {
    // A form URL the child web view would refuse: the Submit tab says so instead of staying blank.
    name: 'session-form-refused',
    scenario: { state: { ...baseState, authInfo: user, session: { ...runningSession, formUrl: 'http://forms.test/submit' } } },
    ready: '.session-layout',
    act: async (page) => {
      await page.click('.sidebar-tab:nth-child(4)');
      await page.waitForSelector('.tab-content.active > p.error');
    },
    expect: async (page) => {
      const shown = await page.evaluate(() => {
        const p = document.querySelector('.tab-content.active > p.error');
        const box = p.getBoundingClientRect();
        const top = document.elementFromPoint(box.left + 4, box.top + box.height / 2);
        return { text: p.textContent, visible: p.contains(top), opacity: getComputedStyle(p.parentElement).opacity };
      });
      check(
        shown.text === 'url not allowed on the configured scope: http://forms.test/submit' && shown.visible && shown.opacity === '1',
        `the Submit tab shows the refusal (${JSON.stringify(shown)})`,
      );
    },
  },
  {
    // The smallest window with more tabs than fit: the sidebar scrolls, the title keeps its line.
    name: 'session-min-size',
    scenario: {
      state: {
        ...baseState,
        authInfo: user,
        session: {
          ...runningSession,
          name: 'Algebra II — Final Exam, Section 4 (Extended Time)',
          attachments: Array.from({ length: 6 }, (_, i) => ({ name: `Part ${i + 1}.pdf`, size: 1000 * (i + 1), url: `https://docs.test/p${i + 1}.pdf` })),
        },
      },
    },
    viewport: { width: 800, height: 400 },
    ready: '.details-panel',
    expect: async (page) => {
      const title = await page.evaluate(() => {
        const t = document.querySelector('.session-title');
        const style = getComputedStyle(t);
        return {
          height: t.getBoundingClientRect().height,
          whole: t.scrollHeight <= t.clientHeight,
          overflow: style.textOverflow,
          cut: t.scrollWidth > t.clientWidth,
        };
      });
      check(title.height >= 20 && title.whole, `the session title keeps its height at 800 x 400 (${title.height}px)`);
      check(title.overflow === 'ellipsis' && title.cut, 'the long session title is cut with an ellipsis');
    },
  },
];

const server = createServer((req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  const file = path === '/' ? 'index.html' : path.slice(1);
  if (!files.includes(file)) {
    res.writeHead(404).end();
    return;
  }
  const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }[extname(file)];
  res.writeHead(200, { 'content-type': `${type}; charset=utf-8` }).end(readFileSync(join(dist, file)));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'zorui-chromium-'));
mkdirSync(outDir, { recursive: true });
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  // The built-in PDF viewer is a component extension: keep extensions on.
  ignoreDefaultArgs: ['--disable-extensions', '--disable-component-extensions-with-background-pages'],
  viewport: { width: 1280, height: 800 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  for (const s of scenarios) {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    if (s.viewport) await page.setViewportSize(s.viewport);
    await page.addInitScript(fakeNative, s.scenario);
    await page.goto(`${origin}/index.html`);
    await page.waitForSelector(s.ready, { timeout: 10_000 });
    if (s.act) await s.act(page);
    await page.mouse.move(120, 500); // no hover effects in the picture
    await page.mouse.move(121, 501);
    await page.waitForTimeout(700); // transitions (.5s bar, .15s layers)
    if (s.expect) await s.expect(page);
    check(errors.length === 0, `${s.name}: no page errors ${errors.join('; ')}`);
    const file = join(outDir, `${s.name}.png`);
    await page.screenshot({ path: file });
    console.log(`saved ${file}`);
    await page.close();
  }
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`screens: ${scenarios.length} saved in ${outDir}`);
console.log(`checks: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
