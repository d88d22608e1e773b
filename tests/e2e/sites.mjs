// Loopback web sites the program is pointed at: the submission form, pages that report back to
// their own server, and a PDF document.
import http from 'node:http';

import { startHttpsServer } from './lib.mjs';

// A form page that reports what it holds, and which load of the page it is, every 200 ms.
const FORM_PAGE = `<!doctype html>
<meta charset="utf-8"><title>Answer</title>
<style>html, body { margin: 0; height: 100%; background: #fff; } textarea { margin: 20px; width: 400px; height: 200px; }</style>
<textarea id="answer"></textarea>
<script>
  const load = Math.random().toString(36).slice(2);
  setInterval(() => {
    const value = document.getElementById('answer').value;
    fetch('/report', { method: 'POST', body: JSON.stringify({ load, value }) }).catch(() => {});
  }, 200);
</script>`;

// The form server, over https with a certificate the test program trusts: the form at `url`, and
// the same page at `url` followed by "/" and a name (the forms of other sessions) or a query (an
// address signed afresh). `seen` counts the form's loads, lists the addresses asked for, and holds
// the latest report and the latest report of each address (`byPage`).
export async function startFormServer(prefix) {
  const seen = { pageLoads: 0, requests: [], report: null, byPage: {} };
  const server = await startHttpsServer(prefix, (req, res) => {
    const { pathname } = new URL(req.url, 'https://x');
    if (req.method === 'GET' && (pathname === '/form' || pathname.startsWith('/form/'))) {
      seen.pageLoads += 1;
      seen.requests.push(req.url);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(FORM_PAGE);
      return;
    }
    if (req.method === 'POST' && req.url === '/report') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        seen.report = JSON.parse(body);
        seen.byPage[req.headers.referer ? new URL(req.headers.referer).pathname : ''] = seen.report;
        res.writeHead(204);
        res.end();
      });
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return { url: `${server.origin}/form`, cert: server.cert, seen, stop: server.stop };
}

// Serves `pages` ({path: {type, body}}) and collects into `reports` what is posted to /report.
export function reportingHandler(pages, reports) {
  return (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST' && url.pathname === '/report') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        reports.push(JSON.parse(body));
        res.writeHead(204);
        res.end();
      });
      return;
    }
    const page = pages[url.pathname];
    if (!page) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': page.type });
    res.end(page.body);
  };
}

// An http site of `pages` on "localhost", what the main window's navigation filter lets in.
export function startReportingSite(pages) {
  const reports = [];
  const server = http.createServer(reportingHandler(pages, reports));
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        origin: `http://localhost:${server.address().port}`,
        reports,
        close: () => new Promise((r) => server.close(r)),
      }),
    );
  });
}

// A one-page PDF with one short line of text near the top of the page; with `openScript`, an
// open action runs that script (PDF string syntax, parentheses escaped).
export function onePagePdf({ openScript = null } = {}) {
  const text = 'BT /F1 18 Tf 72 600 Td (Exam instructions) Tj ET';
  return [
    '%PDF-1.4',
    `1 0 obj<</Type/Catalog/Pages 2 0 R${openScript ? '/OpenAction 6 0 R' : ''}>>endobj`,
    '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj',
    '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>endobj',
    `4 0 obj<</Length ${text.length}>>stream`,
    text,
    'endstream endobj',
    '5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj',
    ...(openScript ? [`6 0 obj<</Type/Action/S/JavaScript/JS(${openScript})>>endobj`] : []),
    'trailer<</Root 1 0 R>>',
    '%%EOF',
    '',
  ].join('\n');
}
