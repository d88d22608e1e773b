// The crash-report script of every page: the browser client hands its envelopes and
// breadcrumbs to the native client through the command channel, and sends nothing itself.
/* global __DEBUG__ */
import { createTransport, init } from '@sentry/browser';

(function () {
  if (window.__ZORUI_SENTRY_STARTED__) return;
  Object.defineProperty(window, '__ZORUI_SENTRY_STARTED__', { value: true });

  let stopped = false;

  // After the first failed command nothing more is forwarded; one line says why.
  function stop(error) {
    if (stopped) return;
    stopped = true;
    console.error('crash reporting: a native command failed, nothing more is forwarded:', error);
  }

  function send(cmd, args) {
    if (stopped) return;
    try {
      const channel = window.__ZORUI__;
      if (!channel || typeof channel.invoke !== 'function') throw new Error('no command channel');
      Promise.resolve(channel.invoke(cmd, args)).catch(stop);
    } catch (error) {
      stop(error);
    }
  }

  const textDecoder = new TextDecoder();

  // Every envelope goes to the native side; the browser client always hears success.
  function nativeTransport(options) {
    return createTransport(options, (request) => {
      const body = request.body;
      const envelope = typeof body === 'string' ? body : textDecoder.decode(body);
      send('plugin:sentry|envelope', { envelope });
      return Promise.resolve({ statusCode: 200, headers: {} });
    });
  }

  // Requests of the page's own command channel (a custom scheme or host on some back-ends).
  function isCommandChannel(breadcrumb) {
    if (breadcrumb.category !== 'fetch' && breadcrumb.category !== 'xhr') return false;
    const url = String((breadcrumb.data && breadcrumb.data.url) || '');
    return /^ipc:/i.test(url) || /^https?:\/\/ipc\.localhost(?:[:/]|$)/i.test(url);
  }

  init({
    // Never contacted: the transport above carries everything to the native client.
    dsn: 'https://00000000000000000000000000000000@page.invalid/0',
    debug: __DEBUG__,
    transport: nativeTransport,
    integrations: (defaults) => defaults.filter((integration) => integration.name !== 'BrowserSession'),
    beforeBreadcrumb(breadcrumb) {
      if (!isCommandChannel(breadcrumb)) send('plugin:sentry|breadcrumb', { breadcrumb });
      return null;
    },
  });
})();
