// Formats the rows the benchmark programs print into the one table `make bench` ends with.
// Reads text on standard input and keeps only the lines `ROW|figure|ours|baseline|ratio|goal`.
import fs from 'node:fs';

const header = ['figure', 'ours', 'baseline', 'ratio', 'goal'];
const rows = fs
  .readFileSync(0, 'utf8')
  .split('\n')
  .filter((line) => line.startsWith('ROW|'))
  .map((line) => {
    const cells = line.slice(4).split('|').map((cell) => cell.trim());
    while (cells.length < header.length) cells.push('');
    return cells.slice(0, header.length);
  });

if (rows.length === 0) {
  console.log('(no benchmark rows)');
} else {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`;
  console.log(line(header));
  console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
  for (const row of rows) console.log(line(row));
}
