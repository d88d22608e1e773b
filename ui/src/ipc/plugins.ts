// Framework and plug-in calls of the page other than the service client.
import { Channel, invoke } from './bridge';
import type { DownloadEvent, UpdateMetadata } from './wire';

export function getAppVersion(): Promise<string> {
  return invoke('plugin:app|version', {});
}

export function checkForUpdate(): Promise<UpdateMetadata | null> {
  return invoke('plugin:updater|check', {});
}

/** Downloads and installs an update; progress messages are ignored. */
export async function downloadAndInstall(update: UpdateMetadata): Promise<void> {
  const channel = new Channel<DownloadEvent>(() => undefined);
  try {
    await invoke('plugin:updater|download_and_install', { onEvent: channel.id, rid: update.rid });
  } finally {
    channel.close();
  }
}
