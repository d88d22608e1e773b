import type { AuthInfo } from '../ipc/client';

/**
 * The user's first and last name joined by one space when both are present and not empty,
 * otherwise the user name. Each part is the service's text and is isolated (<bdi>), so that
 * direction controls in one part cannot reorder the other or the app's text around it.
 */
export function UserName({ user }: { user: AuthInfo }) {
  const first = user.meta?.firstName;
  const last = user.meta?.lastName;
  if (first && last) {
    return (
      <>
        <bdi>{first}</bdi> <bdi>{last}</bdi>
      </>
    );
  }
  return <bdi>{user.username}</bdi>;
}
