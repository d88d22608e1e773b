import { useEffect, useRef, useState, type ReactNode } from 'react';
import { fetchPdf, type AuthInfo, type Session, type SessionAttachment } from '../ipc/client';
import {
  claimSubmissionForm,
  destroySubmissionForm,
  formViewMayOpen,
  hideSubmissionForm,
  parkedSubmissionForm,
  parkSubmissionForm,
  showSubmissionForm,
} from '../submissionForm';
import { textForm } from '../text';
import { TextWithIsolates } from './TextWithIsolates';
import { UserName } from './UserName';

export interface Tab {
  label: string;
  type: 'details' | 'pdf' | 'form';
  attachmentIndex: number;
}

export function buildTabs(session: Session): Tab[] {
  const tabs: Tab[] = [{ label: 'Details', type: 'details', attachmentIndex: -1 }];
  session.attachments.forEach((a, i) => tabs.push({ label: a.name, type: 'pdf', attachmentIndex: i }));
  if (session.formUrl) tabs.push({ label: 'Submit', type: 'form', attachmentIndex: -1 });
  return tabs;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Time left until `endTime` (ms since the epoch), or null when it is over. */
export function formatRemaining(endTime: number, now: number = Date.now()): string | null {
  const seconds = Math.floor((endTime - now) / 1000);
  if (seconds <= 0) return null;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  return hours > 0 ? `${two(hours)}:${two(minutes)}:${two(rest)}` : `${two(minutes)}:${two(rest)}`;
}

export function formatDateTime(time: number | null | undefined): string | null {
  if (!time) return null;
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(time));
}

const UNITS = ['B', 'KB', 'MB', 'GB'];

export function formatBytes(count: number): string {
  if (count === 0) return '0 B';
  const index = Math.min(Math.floor(Math.log(count) / Math.log(1024)), 3);
  const value = count / Math.pow(1024, index);
  return `${index === 0 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[index]}`;
}

export function Countdown({ scheduledEndTime }: { scheduledEndTime: number }) {
  const [text, setText] = useState<string | null>(null);
  const [urgent, setUrgent] = useState(false);
  useEffect(() => {
    const tick = () => {
      const now = Date.now();
      setText(formatRemaining(scheduledEndTime, now) ?? "Time's up");
      setUrgent(Math.floor((scheduledEndTime - now) / 1000) <= 300);
    };
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [scheduledEndTime]);
  return (
    <div className={urgent ? 'countdown-row countdown-urgent' : 'countdown-row'}>
      <span className="countdown-label">Time Left</span>
      <span className="countdown-value">{text}</span>
    </div>
  );
}

export function PdfViewer({ attachment, active }: { attachment: SessionAttachment; active: boolean }) {
  const [objectUrl, setObjectUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const loaded = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!active || loaded.current) return;
    loaded.current = true;
    fetchPdf(attachment.url).then(
      (bytes) => {
        if (!alive.current) return;
        const blob = new Blob([bytes as BlobPart], { type: 'application/pdf' });
        setObjectUrl(URL.createObjectURL(blob));
      },
      (failure: unknown) => {
        if (alive.current) setError(textForm(failure));
      },
    );
  }, [active, attachment.url]);

  // Release the object URL when it is replaced or the viewer goes.
  useEffect(() => {
    if (!objectUrl) return;
    return () => URL.revokeObjectURL(objectUrl);
  }, [objectUrl]);

  // The failure text can carry the service's URL: isolated from the words before and after it.
  if (error !== null) {
    return (
      <p className="error">
        Failed to load PDF:{' '}
        <bdi>
          <TextWithIsolates text={error} part={attachment.url} />
        </bdi>
      </p>
    );
  }
  if (objectUrl) {
    return (
      <div className="pdf-embed-container">
        <embed className="pdf-embed" type="application/pdf" src={`${objectUrl}#toolbar=0`} />
      </div>
    );
  }
  return (
    <div className="pdf-embed-container">
      <p className="muted">Loading PDF...</p>
    </div>
  );
}

function Item({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="details-item">
      <span className="details-label">{label}</span>
      <span className="details-value">{value}</span>
    </div>
  );
}

export function DetailsPanel({ session, authInfo }: { session: Session; authInfo: AuthInfo | null }) {
  const badge = session.state === 'Running' ? 'state-running' : session.state === 'End' ? 'state-ended' : 'state-idle';
  const times: [string, number | null][] = [
    ['Scheduled Start', session.scheduledStartTime],
    ['Scheduled End', session.scheduledEndTime],
    ['Actual Start', session.startTime],
    ['Actual End', session.endTime],
  ];
  const present = times.filter(([, t]) => formatDateTime(t) !== null);
  const email = authInfo?.meta?.email;
  const school = authInfo?.meta?.school;
  return (
    <div className="details-panel">
      <div className="details-header">
        <h2 className="details-exam-name">
          <bdi>{session.name}</bdi>
        </h2>
        <span className={`state-badge ${badge}`}>{session.state}</span>
      </div>
      <div className="details-session-id">
        Session ID: <bdi>{session.id}</bdi>
      </div>
      {present.length > 0 && (
        <section className="details-section">
          <h3 className="details-section-title">Schedule</h3>
          <div className="details-grid">
            {present.map(([label, t]) => (
              <Item key={label} label={label} value={formatDateTime(t)} />
            ))}
          </div>
        </section>
      )}
      {authInfo && (
        <section className="details-section">
          <h3 className="details-section-title">Student</h3>
          <div className="details-grid">
            <Item label="Name" value={<UserName user={authInfo} />} />
            <Item label="Username" value={<bdi>{authInfo.username}</bdi>} />
            {email ? <Item label="Email" value={<bdi>{email}</bdi>} /> : null}
            {school ? <Item label="School" value={<bdi>{school}</bdi>} /> : null}
          </div>
        </section>
      )}
      {session.attachments.length > 0 && (
        <section className="details-section">
          <h3 className="details-section-title">Attachments</h3>
          {session.attachments.map((a, i) => (
            <div key={i} className="details-attachment-row">
              <span className="details-attachment-name">
                <bdi>{a.name}</bdi>
              </span>
              <span className="details-attachment-size">{formatBytes(a.size)}</span>
            </div>
          ))}
          {session.attachmentsLeftOut ? (
            <p className="muted details-attachments-left-out">
              {session.attachmentsLeftOut === 1
                ? '1 more attachment left out'
                : `${session.attachmentsLeftOut} more attachments left out`}
            </p>
          ) : null}
        </section>
      )}
    </div>
  );
}

interface Props {
  session: Session;
  connStatus: boolean;
  authInfo: AuthInfo | null;
}

/** The form tab when this session's parked form was shown as its view went, else the details. */
function firstTab(session: Session): number {
  if (!parkedSubmissionForm(session.id, session.formUrl)?.shown) return 0;
  return Math.max(0, buildTabs(session).findIndex((tab) => tab.type === 'form'));
}

export function SessionView({ session, connStatus, authInfo }: Props) {
  const [selected, setSelected] = useState(() => firstTab(session));
  const sessionId = useRef(session.id);
  sessionId.current = session.id;
  const tabs = buildTabs(session);
  let current = selected;
  if (current >= tabs.length) {
    current = 0;
    setSelected(0);
  }
  const selectedType = tabs[current]!.type;
  const formUrl = session.formUrl;
  // The native side would refuse to open it: the tab says so instead of staying blank.
  const formRefused = formUrl ? !formViewMayOpen(formUrl) : false;

  // Before the form is shown: a form view left by another session must not be taken over.
  useEffect(() => {
    claimSubmissionForm(sessionId.current, formUrl);
    // The App closes it once the page knows the session is over for this user.
    return () => parkSubmissionForm(sessionId.current);
  }, []); // only as the view comes and goes

  // The form view belongs to one session: when another session follows directly, its form must
  // not stay on screen to be answered. A new URL for the same session keeps the form (the
  // service may sign the address afresh).
  const formSession = useRef(session.id);
  useEffect(() => {
    if (formSession.current !== session.id) {
      formSession.current = session.id;
      destroySubmissionForm();
    }
    if (selectedType === 'form' && formUrl && !formRefused) showSubmissionForm(formUrl);
    else hideSubmissionForm();
  }, [session.id, selectedType, formUrl, formRefused]);

  return (
    <div className="session-layout">
      <aside className="session-sidebar">
        <div className="session-title">
          <bdi>{session.name}</bdi>
        </div>
        <nav className="sidebar-tabs" role="tablist" aria-orientation="vertical">
          {tabs.map((tab, i) => (
            <button
              key={i}
              role="tab"
              aria-selected={i === current}
              className={i === current ? 'sidebar-tab sidebar-tab-active' : 'sidebar-tab'}
              onClick={() => setSelected(i)}
            >
              {tab.type === 'pdf' ? <bdi>{tab.label}</bdi> : tab.label}
            </button>
          ))}
        </nav>
        <div className="sidebar-status">
          {session.scheduledEndTime != null && session.state === 'Running' && (
            <Countdown scheduledEndTime={session.scheduledEndTime} />
          )}
          <div className="status-row">
            <span className={connStatus ? 'status-dot online' : 'status-dot offline'} />
            <span>{connStatus ? 'Connected' : 'Disconnected'}</span>
          </div>
        </div>
      </aside>
      <div className="session-content">
        {tabs.map((tab, i) => (
          <div key={i} className={i === current ? 'tab-content active' : 'tab-content'}>
            {tab.type === 'details' && <DetailsPanel session={session} authInfo={authInfo} />}
            {tab.type === 'pdf' && (
              <PdfViewer attachment={session.attachments[tab.attachmentIndex]!} active={i === current} />
            )}
            {tab.type === 'form' && formRefused && (
              <p className="error">
                <TextWithIsolates text={`url not allowed on the configured scope: ${formUrl}`} part={formUrl!} />
              </p>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
