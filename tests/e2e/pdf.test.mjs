// An attachment is shown in the session view as the document alone: WebKit's PDF viewer shows
// no toolbar over it (its Save and Print lead nowhere here). An endless one is refused at the PDF
// tab's bound and no longer read. The real program, the PDFs served over https on loopback, the
// pixels of the screen.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { build, launchApp, screenshot, startHttpsServer, startSessionSim, startXvfb, waitFor } from './lib.mjs';
import { watchMemory } from './memory.mjs';
import { onePagePdf } from './sites.mjs';

async function startDocumentServer() {
  const seen = { fetches: 0, endless: { sent: 0, closed: false } };
  const server = await startHttpsServer('zorvane-pdf-', (req, res) => {
    if (req.method === 'GET' && req.url === '/documents/instructions.pdf') {
      seen.fetches += 1;
      res.writeHead(200, { 'content-type': 'application/pdf' });
      res.end(onePagePdf());
      return;
    }
    if (req.method === 'GET' && req.url === '/documents/endless.pdf') {
      // A PDF head, then bytes for as long as the client reads (no length given).
      res.writeHead(200, { 'content-type': 'application/pdf' });
      const chunk = Buffer.alloc(1 << 20, 0x20);
      const more = () => {
        while (!res.destroyed) {
          seen.endless.sent += chunk.length;
          if (!res.write(chunk)) return res.once('drain', more);
        }
      };
      res.on('close', () => {
        seen.endless.closed = true;
      });
      res.write('%PDF-1.4\n');
      more();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return {
    url: `${server.origin}/documents/instructions.pdf`,
    endless: `${server.origin}/documents/endless.pdf`,
    cert: server.cert,
    seen,
    stop: server.stop,
  };
}

// The darkest and the brightest grey (0 black .. 255 white) in a rectangle of the virtual screen.
function greys(display, { x, y, width, height }) {
  const out = execFileSync(
    'convert',
    ['x:root', '-crop', `${width}x${height}+${x}+${y}`, '-colorspace', 'gray', '-format', '%[fx:int(255*minima)] %[fx:int(255*maxima)]', 'info:'],
    { env: { ...process.env, DISPLAY: display } },
  );
  const [darkest, brightest] = out.toString().trim().split(' ').map(Number);
  return { darkest, brightest };
}

describe('a PDF attachment in the session view', { timeout: 120000 }, () => {
  let xvfb;
  let docs;
  let sim;
  let app;
  let s;
  before(async () => {
    xvfb = await startXvfb();
    docs = await startDocumentServer();
    sim = await startSessionSim({
      attachments: [
        { name: 'Instructions', size: 1000, url: docs.url },
        { name: 'Endless', size: 1000, url: docs.endless },
      ],
    });
    app = await launchApp({ display: xvfb.display, sim, serviceState: 4, env: { ZORVANE_TEST_CA_FILE: docs.cert } });
    s = app.session;
  });
  after(async () => {
    await app?.stop();
    await sim?.stop();
    docs?.stop();
    await xvfb?.stop();
  });

  test('shows the document without the viewer toolbar', async () => {
    await waitFor('the session view', () =>
      s.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Instructions');"),
    );
    await s.execute("[...document.querySelectorAll('.sidebar-tab')].find((b) => b.textContent === 'Instructions').click();");
    await waitFor('the document tab', () =>
      s.execute("const t = document.querySelector('.sidebar-tab-active'); return t && t.textContent === 'Instructions';"),
    );
    const box = await waitFor('the embedded document', () =>
      s.execute(
        "const e = [...document.querySelectorAll('embed.pdf-embed')].find((x) => x.getClientRects().length && x.getBoundingClientRect().width > 0); if (!e) return null;" +
          'const r = e.getBoundingClientRect(); return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };',
      ),
    );
    assert.equal(docs.seen.fetches, 1);
    // The strip where the toolbar sits (its icons and page count are near black) holds only the
    // viewer's grey margin and the top of the white page once the document is drawn there.
    const strip = { x: box.x + 4, y: box.y + 4, width: box.width - 8, height: 28 };
    const page = { x: box.x + 4, y: box.y + 40, width: box.width - 8, height: Math.min(box.height - 44, 400) };
    // The white page with its dark line of text: the viewer has drawn the document (the app's own
    // colours are dark, with no white area this large).
    await waitFor(
      'the document drawn',
      () => {
        const g = greys(xvfb.display, page);
        return g.brightest > 250 && g.darkest < 80;
      },
      { timeout: 20000 },
    );
    screenshot(xvfb.display, path.join(build, 'e2e-pdf-attachment.png'));
    const top = greys(xvfb.display, strip);
    assert.ok(top.darkest > 150, `the toolbar strip holds dark marks (darkest grey ${top.darkest})`);
  });

  test('an endless document is refused at the bound and no longer read', async (t) => {
    const memory = watchMemory(app);
    await s.execute("[...document.querySelectorAll('.sidebar-tab')].find((b) => b.textContent === 'Endless').click();");
    const text = await waitFor(
      'the refusal',
      () => s.execute("const e = document.querySelector('.tab-content.active .error'); return e && e.textContent;"),
      { timeout: 60000 },
    );
    await waitFor('the transfer to end', () => docs.seen.endless.closed, { timeout: 10000 });
    const sent = docs.seen.endless.sent;
    const peak = memory.stop();
    t.diagnostic(`peak RSS: page ${peak.page} MiB, main ${peak.main} MiB; ${sent >> 20} MiB sent before the end`);
    assert.equal(text, 'Failed to load PDF: Error: PDF fetch failed (larger than 64 MiB)');
    assert.ok(peak.page < 600, `the page took ${peak.page} MiB`);
    assert.ok(peak.main < 600, `the main process took ${peak.main} MiB`);
  });
});
