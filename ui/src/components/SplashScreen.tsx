import { useEffect, useState } from 'react';
import { getAppVersion } from '../ipc/plugins';

export type StepName = 'update' | 'downloading' | 'check' | 'start' | 'connect' | 'identify';

export const STEP_PROGRESS: Record<StepName, string> = {
  update: '5%',
  downloading: '20%',
  check: '40%',
  start: '55%',
  connect: '70%',
  identify: '90%',
};

export const STEP_LABELS: Record<StepName, string> = {
  update: 'Checking for updates\u2026',
  downloading: 'Downloading update\u2026',
  check: 'Checking service\u2026',
  start: 'Starting service\u2026',
  connect: 'Connecting\u2026',
  identify: 'Loading\u2026',
};

interface Props {
  step: StepName;
  error: string | null;
  retryable: boolean;
  onRetry: () => void;
}

export function SplashScreen({ step, error, retryable, onRetry }: Props) {
  const [version, setVersion] = useState('');

  useEffect(() => {
    let alive = true;
    getAppVersion().then(
      (v) => {
        if (alive) setVersion(v);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  return (
    <main className="container-loading">
      <div className="splash-card">
        <h1 className="splash-brand">Velquor</h1>
        {version !== '' && <span className="splash-version">v{version}</span>}
        <div className="splash-progress">
          <div className="splash-bar">
            <div
              className={error !== null ? 'splash-bar-fill error' : 'splash-bar-fill'}
              style={{ width: STEP_PROGRESS[step] }}
            />
          </div>
          {error === null && <p className="splash-label">{STEP_LABELS[step]}</p>}
        </div>
        {error !== null && <p className="error">{error}</p>}
        {retryable && (
          <button className="btn" onClick={onRetry}>
            Retry
          </button>
        )}
      </div>
    </main>
  );
}
