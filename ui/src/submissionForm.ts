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

function fire(p: Promise<unknown>): void {
  p.catch(() => undefined);
}

function setSize(view: FormView, width: number, height: number): void {
  fire(invoke('plugin:webview|set_webview_size', { label: view.label, value: { Logical: { width, height } } }));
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
  if (formView) {
    const view = formView;
    formView = null;
    visible = false;
    fire(invoke('plugin:webview|webview_close', { label: view.label }));
  }
}
