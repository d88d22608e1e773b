import { BookOpen, CircleCheck, CircleX, LogOut } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { signOut, type AuthInfo, type IpcState, type Session } from '../ipc/client';
import { useClock } from './LoginScreen';
import { UserName } from './UserName';

/** The service version this interface expects: 1.2.0 packed as major << 16 | minor << 8 | patch. */
export const EXPECTED_SERVICE_VERSION = 66048;

const TIME_FORMAT = new Intl.DateTimeFormat('en-US', {
  hour: 'numeric',
  minute: '2-digit',
  second: '2-digit',
  hour12: true,
});

export function SystemChecks({ svcVersion, serverConnected }: { svcVersion: number; serverConnected: boolean }) {
  const versionOk = svcVersion === EXPECTED_SERVICE_VERSION;
  const allOk = versionOk && serverConnected;
  const major = (svcVersion >>> 16) & 0xffff;
  const minor = (svcVersion >>> 8) & 0xff;
  const patch = svcVersion & 0xff;
  return (
    <div className={allOk ? 'card-sys-check' : 'card-sys-check issue'}>
      <h4>System Checks</h4>
      <h5 className={versionOk ? undefined : 'issue'}>
        {versionOk ? <CircleCheck size="1.2em" /> : <CircleX size="1.2em" />} Sensor
      </h5>
      <p style={{ marginBottom: 4 }}>
        {versionOk
          ? `Up to date (v${major}.${minor}.${patch})`
          : 'An update is available. Please update as soon as possible.'}
      </p>
      <h5 className={serverConnected ? undefined : 'issue'}>
        {serverConnected ? <CircleCheck size="1.2em" /> : <CircleX size="1.2em" />} Server
      </h5>
      <p>{serverConnected ? 'Connected' : 'Disconnected\u2014check your internet connection'}</p>
      {!allOk && (
        <>
          <hr />
          <p>There are unresolved issues</p>
          <small>
            This may lead to issues or penalties for future tests. Resolve all issues for a smooth test experience.
          </small>
        </>
      )}
    </div>
  );
}

export function UserInfo({ user }: { user: AuthInfo }) {
  const school = user.meta?.school;
  return (
    <>
      <h3 className="callout">School</h3>
      <p style={{ marginBottom: 4 }}>{school == null ? 'Unknown' : <bdi>{school}</bdi>}</p>
      <h3 className="callout">Username</h3>
      <p style={{ marginBottom: 16 }}>
        <bdi>{user.username}</bdi>
      </p>
    </>
  );
}

export function UpcomingSession({ session }: { session: Session }) {
  const start = session.scheduledStartTime;
  const end = session.scheduledEndTime;
  return (
    <div className="session-info">
      <h3 className="callout">Upcoming Test</h3>
      <h2>
        <bdi>{session.name}</bdi>
      </h2>
      <hr />
      <div className="timing">
        <h4 className="callout">Test Timing Window</h4>
        {start != null && <p>Start: {new Date(start).toLocaleString()}</p>}
        {end != null && <p>End: {new Date(end).toLocaleString()}</p>}
        {start == null && end == null && <p>No scheduled timings</p>}
      </div>
      <small>
        Session ID:{' '}
        <code>
          <bdi>{session.id}</bdi>
        </code>
      </small>
    </div>
  );
}

/** The date and the ticking time: the only part of the dashboard that changes every second. */
export function DashboardClock() {
  const now = useClock();
  return (
    <>
      <p className="date">{now.toDateString()}</p>
      <p className="time">{TIME_FORMAT.format(now)}</p>
    </>
  );
}

export function NoUpcomingTest() {
  return (
    <div className="placeholder">
      <BookOpen size={48} />
      <h2>No Upcoming Test</h2>
      <p>Contact your teacher/test manager if you believe this to be in error.</p>
    </div>
  );
}

export function Dashboard({ ipc }: { ipc: IpcState }) {
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const signOutButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const user = ipc.authInfo;

  // The focus goes back to where the dialog was opened from.
  const closeConfirm = () => {
    setConfirmOpen(false);
    signOutButton.current?.focus();
  };

  const doSignOut = async () => {
    setSigningOut(true);
    try {
      await signOut();
    } catch (failure) {
      console.error('Sign out failed:', failure);
    }
    setSigningOut(false);
    closeConfirm();
  };

  // The dialog takes the focus as it opens, on its least harmful action.
  useEffect(() => {
    if (confirmOpen) cancelButton.current?.focus();
  }, [confirmOpen]);

  // Escape is the dialog's Cancel, and like Cancel does nothing while signing out. Tab and
  // Shift+Tab go round the dialog's buttons: the dialog is modal, so the focus never reaches the
  // page behind the overlay (nor leaves the page, from where it would come back behind it).
  useEffect(() => {
    if (!confirmOpen) return;
    const onKey = (e: KeyboardEvent) => {
      // WebKitGTK names Shift+Tab "Unidentified"; its physical key is still Tab.
      if (e.key === 'Tab' || e.code === 'Tab') {
        e.preventDefault();
        const buttons = [...(dialog.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
        if (buttons.length === 0) return;
        const n = buttons.length;
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const next = at < 0 ? (e.shiftKey ? n - 1 : 0) : (at + (e.shiftKey ? n - 1 : 1)) % n;
        buttons[next]!.focus();
        return;
      }
      if (e.key !== 'Escape' || signingOut) return;
      e.preventDefault();
      closeConfirm();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [confirmOpen, signingOut]);

  return (
    <>
      <div className="bg-inset" />
      <button ref={signOutButton} className="btn-sign-out" aria-label="Log Out" onClick={() => setConfirmOpen(true)}>
        <LogOut size={20} />
      </button>
      {confirmOpen && (
        <div
          className="dialog-overlay"
          onClick={() => {
            if (!signingOut) closeConfirm();
          }}
        >
          <div
            ref={dialog}
            className="dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="sign-out-title"
            aria-describedby="sign-out-text"
            onClick={(e) => e.stopPropagation()}
          >
            <h3 id="sign-out-title">Log Out</h3>
            <p id="sign-out-text">
              You will be logged out of Velquor and won't be able to participate in tests till you log back in.
            </p>
            <div className="dialog-actions">
              <button ref={cancelButton} disabled={signingOut} onClick={closeConfirm}>
                Cancel
              </button>
              <button className="destructive" disabled={signingOut} onClick={() => void doSignOut()}>
                {signingOut ? 'Logging out\u2026' : 'Log Out'}
              </button>
            </div>
          </div>
        </div>
      )}
      <div className="container">
        <div className="col-user">
          <div className="hdr-welcome">
            <p>Welcome</p>
            <h3>{user && <UserName user={user} />}</h3>
          </div>
          <div className="content">
            <DashboardClock />
            <hr />
            {user && <UserInfo user={user} />}
            <SystemChecks svcVersion={ipc.version} serverConnected={ipc.connStatus} />
          </div>
        </div>
        <div className="col-test">
          <div className="container-session">
            {ipc.session ? <UpcomingSession session={ipc.session} /> : <NoUpcomingTest />}
          </div>
        </div>
      </div>
    </>
  );
}
