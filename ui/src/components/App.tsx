import { useCallback, useEffect, useRef, useState } from 'react';
import {
  checkServiceStatus,
  getIpcState,
  installService,
  login,
  onAuthInfo,
  onAuthLoggedOut,
  onConnStatus,
  onDisconnected,
  onSession,
  onStateSynced,
  startService,
  stopService,
  type IpcState,
  type Unlisten,
} from '../ipc/client';
import { checkForUpdate, downloadAndInstall } from '../ipc/plugins';
import { destroySubmissionForm } from '../submissionForm';
import { textForm } from '../text';
import { Dashboard, EXPECTED_SERVICE_VERSION } from './Dashboard';
import { LoginScreen } from './LoginScreen';
import { SessionView } from './SessionView';
import { SplashScreen, type StepName } from './SplashScreen';

export const INITIAL_IPC_STATE: IpcState = {
  connected: false,
  connStatus: false,
  version: 0,
  apiEndpoint: '',
  authInfo: null,
  session: null,
};

export const STATE_SYNC_TIMEOUT_MS = 30_000;
export const RESTART_PAUSE_MS = 2000;
export const UPDATE_CHECK_INTERVAL_MS = 5 * 60 * 1000;

declare global {
  interface Window {
    /** Set only by the test program, to shorten the periodic update check. */
    readonly __ZORUI_UPDATE_CHECK_PERIOD_MS__?: number;
  }
}

function updateCheckPeriod(): number {
  const period = window.__ZORUI_UPDATE_CHECK_PERIOD_MS__;
  return typeof period === 'number' && period > 0 ? period : UPDATE_CHECK_INTERVAL_MS;
}

/** A signed-in user's session runs: the session view shows, or the splash covers it meanwhile. */
function sessionRuns(ipc: IpcState): boolean {
  return ipc.authInfo !== null && ipc.session?.state === 'Running';
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The locals of one run of the start-up sequence. */
interface Run {
  cancelled: boolean;
  /** the run ended with a failure shown on the splash */
  failed: boolean;
  unsubs: Unlisten[];
  resolver: ((state: IpcState) => void) | null;
  timers: ReturnType<typeof setTimeout>[];
  phase: StepName;
  /** the last "ipc:state-synced" payload seen since the latest state read was sent */
  syncedSinceRead: IpcState | null;
}

type View = 'loading' | 'login' | 'dashboard' | 'session';

export function chooseView(ready: boolean, updating: boolean, synced: boolean, ipc: IpcState): View {
  if (!ready || updating || !synced) return 'loading';
  if (ipc.authInfo) return ipc.session?.state === 'Running' ? 'session' : 'dashboard';
  return 'login';
}

export function App() {
  const [ipc, setIpc] = useState<IpcState>(INITIAL_IPC_STATE);
  const [ready, setReady] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [step, setStep] = useState<StepName>('update');
  const [error, setError] = useState<string | null>(null);
  const [retryable, setRetryable] = useState(false);
  const [retryCount, setRetryCount] = useState(0);
  const [synced, setSynced] = useState(false);
  const updateTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  // Read by the periodic update check between renders.
  const sessionRunning = useRef(false);
  sessionRunning.current = sessionRuns(ipc);

  const onLogin = useCallback(async (username: string, password: string): Promise<void> => {
    await login(username, password);
  }, []);

  const onRetry = useCallback(() => {
    setReady(false);
    setUpdating(false);
    setSynced(false);
    setError(null);
    setRetryable(false);
    setStep('update');
    setIpc(INITIAL_IPC_STATE);
    setRetryCount((n) => n + 1);
  }, []);

  useEffect(() => {
    const run: Run = {
      cancelled: false,
      failed: false,
      unsubs: [],
      resolver: null,
      timers: [],
      phase: 'update',
      syncedSinceRead: null,
    };

    // A subscription that resolves after this run was cleaned up is dropped at once,
    // so no handler of a dead run stays registered on the native side.
    const keep = (unlisten: Unlisten) => {
      if (run.cancelled) void unlisten();
      else run.unsubs.push(unlisten);
    };

    const waitForStateSynced = (timeoutMs = STATE_SYNC_TIMEOUT_MS) =>
      new Promise<IpcState>((resolve, reject) => {
        const timer = setTimeout(() => {
          run.resolver = null;
          reject(new Error('Service did not become available'));
        }, timeoutMs);
        run.timers.push(timer);
        run.resolver = (state) => {
          clearTimeout(timer);
          resolve(state);
        };
      });

    /** Reads the state; when not connected, waits for the next synchronisation. */
    const readOrWait = async (stepBeforeWait: boolean): Promise<IpcState | undefined> => {
      run.syncedSinceRead = null;
      const snapshot = await getIpcState();
      if (run.cancelled) return undefined;
      if (snapshot.connected) {
        setIpc(snapshot);
        setSynced(true);
        return snapshot;
      }
      if (stepBeforeWait) {
        setStep('identify');
        run.phase = 'identify';
      }
      // A synchronisation delivered while the read was on its way is newer than the
      // read's answer: use it instead of waiting for yet another one.
      if (run.syncedSinceRead) return run.syncedSinceRead;
      const state = await waitForStateSynced();
      if (run.cancelled) return undefined;
      return state;
    };

    const startPeriodicUpdateCheck = () => {
      if (updateTimer.current !== null) clearInterval(updateTimer.current);
      let busy = false;
      updateTimer.current = setInterval(() => {
        // Installing relaunches the program and loses what the candidate typed into the form:
        // while a session runs a tick does nothing, so the first one after it installs.
        if (run.cancelled || busy || sessionRunning.current) return;
        busy = true;
        void (async () => {
          try {
            const update = await checkForUpdate();
            if (run.cancelled || !update || sessionRunning.current) return;
            setUpdating(true);
            setStep('downloading');
            try {
              await downloadAndInstall(update);
            } catch {
              // The install failed: go back to the screen rather than stay on the splash.
              if (!run.cancelled) setUpdating(false);
            }
          } catch {
            // A failed periodic check leaves the screen as it is.
          } finally {
            busy = false;
          }
        })();
      }, updateCheckPeriod());
    };

    const sequence = async () => {
      try {
        // 1. Subscriptions.
        keep(
          await onStateSynced((payload) => {
            if (run.cancelled) return;
            setIpc(payload);
            setSynced(true);
            run.syncedSinceRead = payload;
            const resolver = run.resolver;
            if (resolver) {
              run.resolver = null;
              resolver(payload);
            }
          }),
        );
        keep(
          await onDisconnected(() => {
            if (run.cancelled) return;
            setSynced(false);
            // After a failed start-up keep the error and Retry: nothing else leaves the splash.
            if (run.failed) return;
            setStep('connect');
            setError(null);
            setRetryable(false);
          }),
        );
        keep(
          await onSession((session) => {
            if (!run.cancelled) setIpc((prev) => ({ ...prev, session }));
          }),
        );
        if (run.cancelled) return;
        keep(
          await onConnStatus((connStatus) => {
            if (!run.cancelled) setIpc((prev) => ({ ...prev, connStatus }));
          }),
        );
        if (run.cancelled) return;
        keep(
          await onAuthLoggedOut(() => {
            if (!run.cancelled) setIpc((prev) => ({ ...prev, authInfo: null, session: null }));
          }),
        );
        if (run.cancelled) return;
        keep(
          await onAuthInfo((authInfo) => {
            if (!run.cancelled) setIpc((prev) => ({ ...prev, authInfo }));
          }),
        );
        if (run.cancelled) return;

        // 2. Update check.
        setStep('update');
        run.phase = 'update';
        const update = await checkForUpdate();
        if (run.cancelled) return;
        if (update) {
          setStep('downloading');
          run.phase = 'downloading';
          await downloadAndInstall(update);
          return;
        }

        // 3. Service status, installation or start.
        setStep('check');
        run.phase = 'check';
        const status = await checkServiceStatus();
        if (run.cancelled) return;
        if (status === 'not_installed') {
          setStep('start');
          run.phase = 'start';
          await installService();
          if (run.cancelled) return;
          await sleep(RESTART_PAUSE_MS);
          if (run.cancelled) return;
          await startService();
          if (run.cancelled) return;
        } else if (status !== 'running') {
          setStep('start');
          run.phase = 'start';
          await startService();
          if (run.cancelled) return;
        }

        // 4. State synchronisation.
        setStep('connect');
        run.phase = 'connect';
        let current = await readOrWait(true);
        if (current === undefined) return;

        // 5. One restart when the service is not the expected version.
        if (current.version !== EXPECTED_SERVICE_VERSION) {
          setStep('start');
          await stopService();
          if (run.cancelled) return;
          await sleep(RESTART_PAUSE_MS);
          if (run.cancelled) return;
          await startService();
          if (run.cancelled) return;
          setStep('identify');
          run.phase = 'identify';
          current = await readOrWait(false);
          if (current === undefined) return;
        }

        // 6. Done.
        setReady(true);

        // 7. Periodic update check.
        startPeriodicUpdateCheck();
      } catch (failure) {
        if (run.cancelled) return;
        run.failed = true;
        const prefix = run.phase === 'update' || run.phase === 'downloading' ? 'Update check failed' : 'Startup failed';
        setError(`${prefix}: ${textForm(failure)}`);
        setRetryable(true);
      }
    };
    void sequence();

    return () => {
      run.cancelled = true;
      run.resolver = null;
      for (const t of run.timers) clearTimeout(t);
      run.timers = [];
      if (updateTimer.current !== null) {
        clearInterval(updateTimer.current);
        updateTimer.current = null;
      }
      const unsubs = run.unsubs;
      run.unsubs = [];
      for (const unlisten of unsubs) void unlisten();
    };
  }, [retryCount]);

  const view = chooseView(ready, updating, synced, ipc);

  // The submission form outlives its session view while the splash covers a loss of the service
  // (the same session may come back); once a synchronised state shows no running session for a
  // signed-in user, it closes.
  useEffect(() => {
    if (view === 'login' || view === 'dashboard') destroySubmissionForm();
  }, [view]);

  switch (view) {
    case 'loading':
      return <SplashScreen step={step} error={error} retryable={retryable} onRetry={onRetry} />;
    case 'login':
      return <LoginScreen onLogin={onLogin} />;
    case 'dashboard':
      return <Dashboard ipc={ipc} />;
    case 'session':
      return <SessionView session={ipc.session!} connStatus={ipc.connStatus} authInfo={ipc.authInfo} />;
  }
}
