/** The text form of a failure: a command's error text as is, an error object as "Error: message". */
export function textForm(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return String(failure);
  if (failure !== null && typeof failure === 'object') {
    try {
      return JSON.stringify(failure);
    } catch {
      // fall through
    }
  }
  return String(failure);
}
