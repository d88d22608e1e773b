// Runs the bundled page crash-report script under Node with a stand-in window and command
// channel, and checks what it hands to the native side. Usage: node page_script_test.mjs <bundle>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const bundle = process.argv[2];
const script = readFileSync(bundle, 'utf8');
assert.equal(script.split('__DEBUG__').length - 1, 1, 'one debug placeholder');

const listeners = {};
globalThis.window = globalThis;
globalThis.addEventListener = (type, fn) => (listeners[type] ||= []).push(fn);
globalThis.removeEventListener = () => {};
const consoleErrors = [];
console.error = (...args) => consoleErrors.push(args.map(String).join(' '));
console.log = () => {};

const calls = [];
let failing = false;
globalThis.__ZORUI__ = {
  invoke(cmd, args) {
    calls.push({ cmd, args });
    return failing ? Promise.reject('Command plugin:sentry|breadcrumb not allowed by ACL') : Promise.resolve(null);
  },
};
vm.runInThisContext(script.replaceAll('__DEBUG__', 'false'));
vm.runInThisContext(script.replaceAll('__DEBUG__', 'false'));  // a second injection is a no-op

const settle = () => new Promise((resolve) => setTimeout(resolve, 200));
const crumbs = () => calls.filter((c) => c.cmd === 'plugin:sentry|breadcrumb').map((c) => c.args.breadcrumb);
const envelopes = () => calls.filter((c) => c.cmd === 'plugin:sentry|envelope').map((c) => c.args.envelope);

function raise(message) {
  const event = { message, filename: 'app.js', lineno: 1, colno: 2, error: new Error(message) };
  Object.defineProperty(event, Symbol.toStringTag, { value: 'ErrorEvent' });
  for (const fn of listeners.error ?? []) fn(event);
}

// Breadcrumbs go to the native side, once each.
console.log('first crumb');
await settle();
assert.deepEqual(crumbs().map((b) => [b.category, b.message]), [['console', 'first crumb']]);

// Requests of the command channel leave no breadcrumb; other requests do.
if (typeof fetch === 'function') {
  await fetch('ipc://localhost/plugin%3Asentry%7Cenvelope').catch(() => {});
  await fetch('http://127.0.0.1:9/elsewhere').catch(() => {});
  await settle();
  const http = crumbs().filter((b) => b.category === 'fetch');
  assert.ok(http.every((b) => !String(b.data.url).startsWith('ipc:')), JSON.stringify(http));
  assert.ok(http.some((b) => String(b.data.url).endsWith('/elsewhere')), JSON.stringify(http));
}

// A page error becomes one envelope with an event, without the browser's own session and
// without the breadcrumbs already handed over.
raise('boom');
await settle();
assert.equal(envelopes().length, 1);
const lines = envelopes()[0].split('\n');
const header = JSON.parse(lines[0]);
const types = [];
let event = null;
for (let i = 1; i + 1 < lines.length; i += 2) {
  const item = JSON.parse(lines[i]);
  types.push(item.type);
  if (item.type === 'event') event = JSON.parse(lines[i + 1]);
}
assert.ok(header.event_id);
assert.deepEqual(types, ['event']);
assert.equal(event.exception.values[0].value, 'boom');
assert.ok(!(event.breadcrumbs ?? []).some((b) => b.message === 'first crumb'));
assert.equal(consoleErrors.length, 0, consoleErrors.join('\n'));

// The first failed command stops all forwarding, with one console line.
failing = true;
console.log('rejected crumb');
await settle();
const before = calls.length;
console.log('later crumb');
raise('later error');
await settle();
assert.equal(calls.length, before, 'nothing forwarded after a failure');
assert.equal(consoleErrors.length, 1, consoleErrors.join('\n'));
assert.match(consoleErrors[0], /crash reporting/);
process.stdout.write('page script: ok\n');
