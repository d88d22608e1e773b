import { BookOpen, CircleCheck, CircleX, LogOut } from 'lucide-react';
import { useState } from 'react';
import { signOut, type AuthInfo, type IpcState, type Session } from '../ipc/client';
import { useClock } from './LoginScreen';

/** The service version this interface expects: 1.2.0 packed as major << 16 | minor << 8 | patch. */
export const EXPECTED_SERVICE_VERSION = 66048;

const TIME_FORMAT = new Intl.DateTimeFormat('en-US', {
  hour: 'numeric',
  minute: '2-digit',
  second: '2-digit',
  hour12: true,
});

export function displayName(user: AuthInfo | null): string {
  if (!user) return '';
  const first = user.meta?.firstName;
  const last = user.meta?.lastName;
  if (first && last) return `${first} ${last}`;
  return user.username;
}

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
      <p style={{ marginBottom: 4 }}>{school ?? 'Unknown'}</p>
      <h3 className="callout">Username</h3>
      <p style={{ marginBottom: 16 }}>{user.username}</p>
    </>
  );
}

export function UpcomingSession({ session }: { session: Session }) {
  const start = session.scheduledStartTime;
  const end = session.scheduledEndTime;
  return (
    <div className="session-info">
      <h3 className="callout">Upcoming Test</h3>
      <h2>{session.name}</h2>
      <hr />
      <div className="timing">
        <h4 className="callout">Test Timing Window</h4>
        {start != null && <p>Start: {new Date(start).toLocaleString()}</p>}
        {end != null && <p>End: {new Date(end).toLocaleString()}</p>}
        {start == null && end == null && <p>No scheduled timings</p>}
      </div>
      <small>
        Session ID: <code>{session.id}</code>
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
  const user = ipc.authInfo;

  const doSignOut = async () => {
    setSigningOut(true);
    try {
      await signOut();
    } catch (failure) {
      console.error('Sign out failed:', failure);
    }
    setSigningOut(false);
    setConfirmOpen(false);
  };

  return (
    <>
      <div className="bg-inset" />
      <button className="btn-sign-out" onClick={() => setConfirmOpen(true)}>
        <LogOut size={20} />
      </button>
      {confirmOpen && (
        <div
          className="dialog-overlay"
          onClick={() => {
            if (!signingOut) setConfirmOpen(false);
          }}
        >
          <div className="dialog" onClick={(e) => e.stopPropagation()}>
            <h3>Log Out</h3>
            <p>You will be logged out of Velquor and won't be able to participate in tests till you log back in.</p>
            <div className="dialog-actions">
              <button disabled={signingOut} onClick={() => setConfirmOpen(false)}>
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
            <h3>{displayName(user)}</h3>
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
