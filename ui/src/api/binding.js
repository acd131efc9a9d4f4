// The page's only way to the backend. The desktop shell injects one global bridge object before the
// page's script runs:
//
//   window.__VELMOR_BRIDGE__ = {
//     invoke(command, args) -> Promise   // resolves with the answer, rejects with the error string
//     listen(event, handler) -> Promise  // resolves with the subscription id; handler({event, payload})
//     unlisten(event, id) -> Promise     // drops the page-side handler, then ends the subscription
//   }
//
// Without it (an ordinary browser) the simulated backend of demo.js answers instead. The choice is
// made once, when this module loads.
import { COMMANDS } from './commands.js';
import { createDemoApi, demoScenario } from './demo.js';

export const BRIDGE_NAME = '__VELMOR_BRIDGE__';
// Elements carrying this attribute ("true") move the window when pressed on their own free area.
export const DRAG_ATTR = 'data-velmor-drag';

// Builds the binding over one bridge object. Every operation returns the bridge's promise as it
// is: no retry, no time-out, no conversion.
export function createApi(bridge) {
  const invoke = (command, args) => bridge.invoke(command, args ?? {});
  // One operation per command of commands.js.
  const api = Object.fromEntries(
    COMMANDS.map(({ method, name, pack }) => [method, (...params) => invoke(name, pack(...params))]),
  );
  // Resolves, once the shell has answered with the subscription id, to the release function.
  const listen = (event, handler) =>
    Promise.resolve(bridge.listen(event, handler)).then((id) => () => bridge.unlisten(event, id));
  const subscribeProgress = (handler) => listen('update:progress', (e) => handler(e.payload));
  return { api, invoke, listen, subscribeProgress };
}

function choose() {
  const bridge = typeof window !== 'undefined' ? window[BRIDGE_NAME] : undefined;
  if (bridge && typeof bridge.invoke === 'function') return { ...createApi(bridge), demo: false };
  const demo = createDemoApi(typeof window !== 'undefined' ? demoScenario(window.location.search) : {});
  return {
    api: demo.api,
    invoke: (command, args) => demo.invoke(command, args ?? {}),
    listen: () => Promise.resolve(() => {}),
    subscribeProgress: demo.subscribeProgress,
    demo: true,
  };
}

const chosen = choose();
export const api = chosen.api;
export const invoke = chosen.invoke;
export const listen = chosen.listen;
export const subscribeProgress = chosen.subscribeProgress;
export const browserMode = chosen.demo;

// The text of a rejection: a text whole, an exception by its message, anything else as a string.
export function errorText(value) {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

function splitError(value) {
  const text = errorText(value);
  const [key, ...args] = text.split('|');
  return { text, key, args };
}

const TRANSLATED = /^(err|detail)\./;

// The text shown for a rejected command, in the language of `t`. Keys the dictionaries do not
// hold, and texts that carry no key, are shown whole.
export function formatError(t, value) {
  const { text, key, args } = splitError(value);
  if (!TRANSLATED.test(key)) return text;
  const params = {};
  args.forEach((arg, i) => {
    params['a' + (i + 1)] = arg;
  });
  const out = t(key, params);
  return out === key ? text : out;
}

// A user's cancel is recognised by its key, never by words of a translation.
export function isCancelled(value) {
  return splitError(value).key === 'err.cancelled';
}
