// The child web view "submission-form", placed beside the session view's sidebar.
// All operations return at once; native failures are ignored on purpose.
import { invoke } from './ipc/bridge';

export const SIDEBAR_WIDTH = 240;
const LABEL = 'submission-form';
const WINDOW_LABEL = 'main';

interface FormView {
  label: string;
}

let formView: FormView | null = null;
let resizeRemover: (() => void) | null = null;
let visible = false;
/** Set while the form view waits, out of sight, for its session view to come back. */
let parked: { sessionId: string; shown: boolean } | null = null;

function fire(p: Promise<unknown>): void {
  p.catch(() => undefined);
}

function setSize(view: FormView, width: number, height: number): void {
  fire(invoke('plugin:webview|set_webview_size', { label: view.label, value: { Logical: { width, height } } }));
}

/**
 * Whether the native side will open `url` in the form view: https only, and http://localhost in a
 * development build (its front-end comes from the development server).
 */
export function formViewMayOpen(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === 'https:') return true;
  return import.meta.env.DEV && parsed.protocol === 'http:' && parsed.hostname === 'localhost';
}

function viewportSize(): { width: number; height: number } {
  return { width: window.innerWidth - SIDEBAR_WIDTH, height: window.innerHeight };
}

export function showSubmissionForm(url: string): void {
  const { width, height } = viewportSize();
  if (formView) {
    setSize(formView, width, height);
    fire(invoke('plugin:webview|set_webview_focus', { label: formView.label }));
    visible = true;
    return;
  }
  const view: FormView = { label: LABEL };
  fire(
    invoke('plugin:webview|create_webview', {
      windowLabel: WINDOW_LABEL,
      options: { url, x: SIDEBAR_WIDTH, y: 0, width, height, label: LABEL },
    }),
  );
  formView = view;
  visible = true;
  // Keys go to the form from its first show, as on every later one: a tab chosen by keyboard
  // must not leave the focus behind in the sidebar.
  fire(invoke('plugin:webview|set_webview_focus', { label: view.label }));
  const onResize = () => {
    if (formView && visible) {
      const size = viewportSize();
      setSize(formView, size.width, size.height);
    }
  };
  window.addEventListener('resize', onResize);
  resizeRemover = () => window.removeEventListener('resize', onResize);
}

export function hideSubmissionForm(): void {
  if (!formView) return;
  setSize(formView, 0, 0);
  visible = false;
}

export function destroySubmissionForm(): void {
  if (resizeRemover) {
    resizeRemover();
    resizeRemover = null;
  }
  parked = null;
  if (formView) {
    const view = formView;
    formView = null;
    visible = false;
    fire(invoke('plugin:webview|webview_close', { label: view.label }));
  }
}

// The candidate's typing must outlive a short loss of the service: the session view goes while
// the service is away, and the form view waits for it, hidden, instead of closing with it.

/** The session view of `sessionId` goes: its form view stays alive, out of sight. */
export function parkSubmissionForm(sessionId: string): void {
  if (!formView) return;
  parked = { sessionId, shown: visible };
  hideSubmissionForm();
}

/**
 * The parked form view this session would take back (the same session, still with a form: its
 * URL may have been signed afresh), and whether it was shown when its session view went; null
 * when there is none.
 */
export function parkedSubmissionForm(sessionId: string, formUrl: string | null): { shown: boolean } | null {
  if (!formView || !parked || parked.sessionId !== sessionId || !formUrl) return null;
  return { shown: parked.shown };
}

/** A session view comes: a form view parked for another session, or for a form now gone, closes. */
export function claimSubmissionForm(sessionId: string, formUrl: string | null): void {
  if (parked && !parkedSubmissionForm(sessionId, formUrl)) destroySubmissionForm();
  parked = null;
}
