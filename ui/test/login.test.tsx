import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LoginScreen, mapLoginError, useClock } from '../src/components/LoginScreen';
import { deferred } from './fakeNative';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const INCORRECT = 'Incorrect username or password.';
const NO_ACCESS = 'Your account does not have access. Contact an administrator.';
const UNREACHABLE = 'Unable to reach the server. Check your connection and try again.';
const SERVER = 'Something went wrong on the server. Please try again later.';

describe('mapLoginError', () => {
  it.each([
    ['Login failed (401 Unauthorized): {"error":"bad"}', INCORRECT],
    ['Invalid credentials', INCORRECT],
    ['user unauthorized', INCORRECT],
    ['UNAUTHORIZED', 'UNAUTHORIZED'],
    ['Login failed (403 Forbidden): ', NO_ACCESS],
    ['forbidden', NO_ACCESS],
    ['HTTP request failed: operation timeout', UNREACHABLE],
    ['HTTP request failed: Timeout was reached', 'HTTP request failed: Timeout was reached'],
    ['connect ECONNREFUSED 127.0.0.1:80', UNREACHABLE],
    ['ETIMEDOUT', UNREACHABLE],
    ['Connection refused', UNREACHABLE],
    ['Login failed (500 Internal Server Error): ', SERVER],
    ['Login failed (504 Gateway Timeout): ', SERVER],
    ['Login failed (408 Request Timeout): ', 'Login failed (408 Request Timeout): '],
    ['Login failed (408 Request Timeout): server error', SERVER],
    ['Auth failed with status: 401', INCORRECT],
    ['Auth failed with status: 503', SERVER],
    ['401 after 503', INCORRECT],
    ['recv: read 15234 bytes', SERVER],
    ['Not identified yet -- no API endpoint', 'Not identified yet -- no API endpoint'],
    ['Unexpected auth response', 'Unexpected auth response'],
  ])('%s', (text, expected) => {
    expect(mapLoginError(text)).toBe(expected);
  });
});

function setup(onLogin = vi.fn<(u: string, p: string) => Promise<unknown>>(() => Promise.resolve(null))) {
  const r = render(<LoginScreen onLogin={onLogin} />);
  const user = r.container.querySelector<HTMLInputElement>('input[name="username"]')!;
  const pass = r.container.querySelector<HTMLInputElement>('input[name="password"]')!;
  const button = r.container.querySelector<HTMLButtonElement>('button')!;
  const message = () => r.container.querySelector('.card > p.error')?.textContent ?? null;
  return { ...r, onLogin, user, pass, button, message };
}

describe('LoginScreen', () => {
  it('renders the brand, tagline and fields', () => {
    const { container, user, pass, button } = setup();
    expect(container.querySelector('main.container-login > h1')!.textContent).toBe('Velquor');
    expect(container.querySelector('p.muted')!.textContent).toBe('Next-generation test & zorvaneing platform');
    expect([user.placeholder, user.autocomplete, user.type]).toEqual(['Username', 'username', 'text']);
    expect([pass.placeholder, pass.autocomplete, pass.type]).toEqual(['Password', 'current-password', 'password']);
    expect(button.textContent).toBe('Sign In');
    expect(container.querySelector('form')).toBeNull();
  });

  it('names each field by its placeholder', () => {
    const { user, pass } = setup();
    expect(screen.getByLabelText('Username')).toBe(user);
    expect(screen.getByLabelText('Password')).toBe(pass);
  });

  it.each([
    ['   ', 'secret'],
    ['jane', ''],
  ])('requires both fields (user %j, password %j) and sends nothing', (u, p) => {
    const { user, pass, button, onLogin, message } = setup();
    fireEvent.change(user, { target: { value: u } });
    fireEvent.change(pass, { target: { value: p } });
    fireEvent.click(button);
    expect(message()).toBe('Username and password are required');
    expect(onLogin).not.toHaveBeenCalled();
    expect(button.disabled).toBe(false);
  });

  it('trims the user name, never the password, and stays busy after success', async () => {
    const { user, pass, button, onLogin } = setup();
    fireEvent.change(user, { target: { value: '  jane  ' } });
    fireEvent.change(pass, { target: { value: '  ' } });
    await act(async () => fireEvent.click(button));
    expect(onLogin).toHaveBeenCalledWith('jane', '  ');
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe('Signing in...');
  });

  it('maps a failure, clears busy, keeps the fields and the message until the next attempt', async () => {
    const attempt = deferred<unknown>();
    const onLogin = vi.fn(() => attempt.promise);
    const { user, pass, button, message } = setup(onLogin);
    fireEvent.change(user, { target: { value: 'jane' } });
    fireEvent.change(pass, { target: { value: 'pw' } });
    fireEvent.click(button);
    expect(button.textContent).toBe('Signing in...');
    fireEvent.keyDown(pass, { key: 'Enter' }); // busy: ignored
    expect(onLogin).toHaveBeenCalledTimes(1);

    await act(async () => attempt.reject('Login failed (401 Unauthorized): '));
    expect(message()).toBe(INCORRECT);
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe('Sign In');
    expect([user.value, pass.value]).toEqual(['jane', 'pw']);

    fireEvent.change(pass, { target: { value: 'pw2' } });
    expect(message()).toBe(INCORRECT);
    onLogin.mockImplementation(() => new Promise(() => undefined));
    fireEvent.click(button);
    expect(message()).toBeNull();
  });

  it('takes the message of an error object', async () => {
    const { user, pass, button, message } = setup(vi.fn(() => Promise.reject(new Error('Auth failed with status: 403'))));
    fireEvent.change(user, { target: { value: 'jane' } });
    fireEvent.change(pass, { target: { value: 'pw' } });
    await act(async () => fireEvent.click(button));
    expect(message()).toBe(NO_ACCESS);
  });

  it('submits on Enter in the password field only', async () => {
    const { user, pass, onLogin } = setup();
    fireEvent.change(user, { target: { value: 'jane' } });
    fireEvent.change(pass, { target: { value: 'pw' } });
    fireEvent.keyDown(user, { key: 'Enter' });
    fireEvent.keyDown(pass, { key: 'a' });
    expect(onLogin).not.toHaveBeenCalled();
    await act(async () => fireEvent.keyDown(pass, { key: 'Enter' }));
    expect(onLogin).toHaveBeenCalledWith('jane', 'pw');
  });
});

describe('useClock', () => {
  it('ticks once a second while shown and stops when gone', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 11, 14, 19, 5, 9));
    let renders = 0;
    function Probe() {
      renders++;
      return <span>{useClock().getSeconds()}</span>;
    }
    const { unmount } = render(<Probe />);
    expect(screen.getByText('9')).toBeTruthy();
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.getByText('12')).toBeTruthy();
    const before = renders;
    unmount();
    act(() => vi.advanceTimersByTime(5000));
    expect(renders).toBe(before);
    expect(vi.getTimerCount()).toBe(0);
  });
});
