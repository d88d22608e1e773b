// The command round trip as the page sees it, run inside the page by both programs of the shell
// benchmark; `call()` (defined before this text) sends one message and resolves on the answer.
// Evaluates to JSON {mean, calls}: the mean of 1,000 back-to-back calls, then 1,000 calls one at
// a time, 2 ms apart (so they meet whatever else the page does), each timed on its own in ms.
//
// The page's clock is coarse (1 ms ticks here), so a single call is timed with a vernier: it
// starts on a tick's edge, and after the answer a spin counts how long is left until the next
// edge, in units calibrated against whole ticks.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => performance.now();
const edge = () => {
  const t = now();
  let u;
  while ((u = now()) === t);
  return u;
};
const spinsPerTick = () => {
  const t = edge();
  let n = 0;
  while (now() === t) n++;
  return n;
};
const tick = (() => {
  const a = edge();
  return edge() - a;
})();
const perTick = (() => {
  const counts = [];
  for (let i = 0; i < 21; i++) counts.push(spinsPerTick());
  return counts.sort((a, b) => a - b)[10];
})();
const timedCall = async () => {
  const start = edge();
  await call();
  const end = now();
  let n = 0;
  while (now() === end) n++;
  return Math.max(0, end - start + tick * (1 - Math.min(1, n / perTick)));
};

for (let i = 0; i < 100; i++) await call();
const start = now();
for (let i = 0; i < 1000; i++) await call();
const mean = (now() - start) / 1000;
const calls = [];
for (let i = 0; i < 1000; i++) {
  await sleep(2);
  calls.push(await timedCall());
}
return JSON.stringify({ mean, calls, tick });
