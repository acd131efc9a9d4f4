// A scripted shell bridge for the page's tests. Importing this module installs it as the shell's
// bridge object, so it has to be imported before anything that loads the binding; the page then
// runs through the real binding against it. Every call is recorded with its arguments.
import { act } from '@testing-library/preact';

export const bridge = {
  handlers: {},
  calls: [],
  listeners: new Map(),
  unlistened: [],
  nextId: 1,
  invoke(command, args) {
    bridge.calls.push([command, args]);
    const handler = bridge.handlers[command];
    if (!handler) return Promise.reject('no script for ' + command);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  },
  listen(event, handler) {
    const id = bridge.nextId++;
    bridge.listeners.set(id, { event, handler });
    return Promise.resolve(id);
  },
  unlisten(event, id) {
    bridge.unlistened.push([event, id]);
    bridge.listeners.delete(id);
    return Promise.resolve();
  },
  emit(event, payload) {
    for (const l of bridge.listeners.values()) if (l.event === event) l.handler({ event, payload });
  },
  commands: () => bridge.calls.map(([c]) => c),
  // The calls of one command, by their arguments.
  sent: (command) => bridge.calls.filter(([c]) => c === command).map(([, args]) => args),
  reset() {
    bridge.calls = [];
    bridge.unlistened = [];
    bridge.listeners = new Map();
  },
};
window.__VELMOR_BRIDGE__ = bridge;

export const config = (over = {}) => ({
  branding: { name: 'Velmor', wordmark: 'VELMOR', logo: '', accent: '', accentSoft: '', background: '' },
  server: { manifestUrl: 'https://u.example/manifest.json', contentUrl: '', siteUrl: '', registerUrl: '', authUrl: '', allowHttpAuth: false, headers: [] },
  game: { dir: '/g', profiles: [{ id: 'x86', label: 'A', exe: 'e', args: '', enabled: false }, { id: 'x64', label: 'B', exe: 'f', args: '', enabled: true }] },
  update: {},
  ui: { lang: 'ru', slideIntervalMs: 8000, reduceMotion: false, afterLaunch: 'minimize', rememberLastAccount: true },
  links: [],
  socials: [],
  ...over,
});
export const boot = (over = {}) => ({
  config: config(),
  paths: { gameDir: '/g', dataDir: '/d', exeDir: '/e', detected: false },
  accounts: [{ id: 'a1', login: 'one' }, { id: 'a2', login: 'two' }],
  selected: ['a2'],
  launcherVersion: '1.0.9',
  localVersion: '1',
  gameFound: true,
  installSuggestion: '/g',
  clientsRunning: 0,
  whatsNew: null,
  dataNotice: null,
  brandMark: '',
  brandSite: '',
  ...over,
});
export const plan = (over = {}) => ({
  upToDate: false, version: '2', localVersion: '1', files: 3, bytes: 3000, bytesHuman: '2.9 KB', delete: 0, notes: '', required: false, launcher: null, sample: [], ...over,
});
export const content = (players, over = {}) => ({
  slides: [], tiles: [], status: { online: true, players, label: '', stale: false }, notice: '', links: [], socials: [], ...over,
});
export const account = (id, over = {}) => ({ id, login: id, nick: '', note: '', profile: '', class: '', signedIn: true, lastUsed: 0, ...over });
export const client = (pid, accountId = '', over = {}) => ({ pid, account: accountId, login: accountId, nick: '', ...over });

export function script(over = {}) {
  bridge.handlers = {
    bootstrap: () => boot(),
    ui_ready: () => null,
    fetch_content: () => content(5),
    check_updates: () => plan(),
    start_update: () => ({ updated: 3, deleted: 0, bytes: 3000, version: '2', elapsedMs: 5 }),
    update_launcher: () => null,
    clients_list: () => [],
    save_config: () => null,
    accounts_select: () => null,
    ...over,
  };
}

// A handler whose command fails with `text` (the promise rejected with it), as an error answer does.
export const reject = (text) => () => {
  throw text;
};

// A handler whose answer the test gives later: `pending.resolve(value)` or `pending.reject(text)`.
export function deferred() {
  const d = {};
  d.handler = () =>
    new Promise((resolve, reject) => {
      d.resolve = resolve;
      d.reject = reject;
    });
  return d;
}

export const toastTexts = () => [...document.querySelectorAll('.toast')].map((el) => [el.className.includes('error') ? 'error' : 'ok', el.textContent]);
export const texts = (selector) => [...document.querySelectorAll(selector)].map((el) => el.textContent);
// Lets a chain of answers run through.
export const settle = async () => {
  for (let i = 0; i < 20; i += 1) await act(() => Promise.resolve());
};
// A control out of use: disabled, or kept focusable and marked unavailable.
export const unavailable = (el) => el.disabled || el.getAttribute('aria-disabled') === 'true';
