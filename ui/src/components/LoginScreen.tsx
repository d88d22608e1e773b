import { useEffect, useState, type KeyboardEvent } from 'react';

const LOGIN_ERRORS: [RegExp, string][] = [
  [/401|[Ii]nvalid credentials|[Uu]nauthorized/, 'Incorrect username or password.'],
  [/403|[Ff]orbidden/, 'Your account does not have access. Contact an administrator.'],
  [/timeout|ETIMEDOUT|ECONNREFUSED|[Cc]onnection refused/, 'Unable to reach the server. Check your connection and try again.'],
  [/5\d{2}|[Ss]erver error/, 'Something went wrong on the server. Please try again later.'],
];

/** Turns a refused sign-in into the short message shown above the fields. */
export function mapLoginError(text: string): string {
  for (const [pattern, message] of LOGIN_ERRORS) {
    if (pattern.test(text)) return message;
  }
  return text;
}

/** The current date-time, renewed once a second while the user of the hook is shown. */
export function useClock(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

interface Props {
  onLogin: (username: string, password: string) => Promise<unknown>;
}

export function LoginScreen({ onLogin }: Props) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    const user = username.trim();
    if (user === '' || password === '') {
      setMessage('Username and password are required');
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await onLogin(user, password);
    } catch (failure) {
      const text = failure instanceof Error ? failure.message : String(failure);
      setMessage(mapLoginError(text));
      setBusy(false);
    }
  };

  const onPasswordKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !busy) void submit();
  };

  return (
    <main className="container-login">
      <h1>Velquor</h1>
      <p className="muted">Next-generation test &amp; zorvaneing platform</p>
      <div className="card">
        {message !== null && <p className="error">{message}</p>}
        <input
          type="text"
          name="username"
          placeholder="Username"
          aria-label="Username"
          autoComplete="username"
          value={username}
          onChange={(e) => setUsername(e.target.value)}
        />
        <input
          type="password"
          name="password"
          placeholder="Password"
          aria-label="Password"
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          onKeyDown={onPasswordKey}
        />
        <button disabled={busy} onClick={() => void submit()}>
          {busy ? 'Signing in...' : 'Sign In'}
        </button>
      </div>
    </main>
  );
}
