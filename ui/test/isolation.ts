// Service texts that carry a right-to-left override (U+202E), and where they end up on screen.

/** The text with U+202E in front: unisolated, it reverses everything after it in its line. */
export const reversing = (text: string) => `\u202E${text}`;

/**
 * For every text node of `root` that holds a U+202E, the whole text of the <bdi> around it, or
 * "not isolated: " and the text of its parent. The app's own text must never share an isolate.
 */
export function isolates(root: Element): string[] {
  const found: string[] = [];
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent!.includes('\u202E')) continue;
    const bdi = node.parentElement!.closest('bdi');
    found.push(bdi && root.contains(bdi) ? bdi.textContent! : `not isolated: ${node.parentElement!.textContent}`);
  }
  return found;
}
