import type { ReactNode } from 'react';

/**
 * The app's `text` with every occurrence of `part`, a text from the service (a URL, say), isolated
 * in a <bdi>, so that direction controls in it cannot reorder the words that follow it.
 */
export function TextWithIsolates({ text, part }: { text: string; part: string }) {
  if (part === '') return text;
  const pieces: ReactNode[] = [];
  text.split(part).forEach((piece, i) => {
    if (i > 0) pieces.push(<bdi key={i}>{part}</bdi>);
    pieces.push(piece);
  });
  return pieces;
}
