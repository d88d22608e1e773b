// Bundles src/page.js into one script for the native plug-in: node build.mjs <output file>
import { build } from 'esbuild';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs <output file>');
  process.exit(2);
}
const result = await build({
  entryPoints: [join(here, 'src/page.js')],
  bundle: true,
  format: 'iife',
  platform: 'browser',
  target: 'es2020',
  // The debug build keeps the client's own debug output, which the debug switch turns on.
  conditions: ['development'],
  minify: true,
  legalComments: 'none',
  write: false,
});
const text = result.outputFiles[0].text;
const placeholders = text.split('__DEBUG__').length - 1;
if (placeholders !== 1) {
  console.error(`expected exactly one __DEBUG__ placeholder in the bundle, found ${placeholders}`);
  process.exit(1);
}
writeFileSync(out, text);
