// The crash-report service of the end-to-end runs: a loopback server that keeps every envelope
// posted to it, by the DSN key it came with.
import http from 'node:http';
import { after, before } from 'node:test';

import { startXvfb } from './lib.mjs';

// One envelope: a JSON header line, then items, each a JSON header line and its payload (of the
// header's "length" in bytes, else up to the end of the line).
function parseEnvelope(body) {
  let at = 0;
  const line = () => {
    let end = body.indexOf(0x0a, at);
    if (end < 0) end = body.length;
    const text = body.subarray(at, end).toString('utf8');
    at = end + 1;
    return text;
  };
  const headers = JSON.parse(line());
  const items = [];
  while (at < body.length) {
    const text = line();
    if (!text.trim()) continue;
    const header = JSON.parse(text);
    let payload;
    if (typeof header.length === 'number') {
      payload = body.subarray(at, at + header.length);
      at += header.length + 1;
    } else {
      payload = Buffer.from(line());
    }
    items.push({ header, payload });
  }
  return { headers, items };
}

export const json = (item) => JSON.parse(item.payload.toString('utf8'));

// The crash-report service: every envelope posted for its project, by the DSN's key, with the
// time it came. The first post of a key in `limited` is answered 429 with Retry-After: 60.
export async function startCaptureServer() {
  const got = [];
  const limited = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const key = /sentry_key=([0-9a-f]+)/.exec(req.headers['x-sentry-auth'] || '')?.[1];
      try {
        got.push({ key, at: Date.now(), ...parseEnvelope(Buffer.concat(chunks)) });
      } catch {
        got.push({ key, at: Date.now(), unparsable: true });
      }
      if (limited.delete(key)) {
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '60' });
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
      }
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { got, limited, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

export const envelopesOf = (server, key) => server.got.filter((e) => e.key === key);
export const sessionsOf = (envelopes) =>
  envelopes.flatMap((e) => e.items.filter((i) => i.header.type === 'session').map(json));

// The JSON payloads of the items of `type` ("event", "session") posted with `key`, in order.
export const payloadsOf = (server, key, type) =>
  envelopesOf(server, key).flatMap((e) => (e.items ?? []).filter((i) => i.header.type === type).map(json));

// The DSN key of a run, drawn from the first 16 characters of its name: it tells the runs'
// envelopes apart on a shared service.
export const keyOf = (name) => Buffer.from(name.slice(0, 16).padEnd(16, '.')).toString('hex');

// An Xvfb display and a capture service for the tests of the enclosing suite (or file): started
// before them and given to `take` as { xvfb, server }, stopped after them.
export function withDisplayAndCaptureService(take) {
  const started = {};
  before(async () => {
    started.xvfb = await startXvfb();
    started.server = await startCaptureServer();
    take(started);
  });
  after(async () => {
    await started.server?.close();
    await started.xvfb?.stop();
  });
}
