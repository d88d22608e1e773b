import type { AuthInfo, IpcState, Session } from '../src/ipc/wire';

export const USER: AuthInfo = {
  userId: 'u-1',
  username: 'jdoe',
  meta: { email: 'jdoe@example.test', school: 'North High', firstName: 'Jane', lastName: 'Doe' },
};

export function session(over: Partial<Session> = {}): Session {
  return {
    state: 'Running',
    id: 'sess-42',
    name: 'Algebra Final',
    attachments: [],
    formUrl: null,
    startTime: null,
    endTime: null,
    scheduledStartTime: null,
    scheduledEndTime: null,
    ...over,
  };
}

export function ipcState(over: Partial<IpcState> = {}): IpcState {
  return {
    connected: true,
    connStatus: true,
    version: 66048,
    apiEndpoint: 'https://api.example.test',
    authInfo: null,
    session: null,
    ...over,
  };
}
