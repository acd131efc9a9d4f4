// The root's flows against a scripted backend: the shell's bridge object is installed before the
// binding loads, so these runs go through the real binding.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { boot, bridge, config, content, deferred, plan, reject, script, settle, toastTexts } from './bridge.js';
import { addToast, App, initialSelection, statusText } from '../src/App.jsx';
import { makeTranslator } from '../src/i18n/text.js';

beforeEach(() => {
  bridge.reset();
  document.documentElement.removeAttribute('style');
  document.documentElement.className = '';
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('start-up sequence', () => {
  it.each([
    ['update applied when the game is present', {}, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates', 'start_update'], [['ok', 'Обновление завершено · 3 файла']]],
    ['up-to-date plan: no update', { check_updates: () => plan({ upToDate: true }) }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], []],
    ['no game: no update', { bootstrap: () => boot({ gameFound: false }) }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], []],
    ['no manifest address: no check', { bootstrap: () => boot({ config: config({ server: { manifestUrl: '' } }) }) }, ['bootstrap', 'ui_ready', 'fetch_content'], []],
    ['failed check: error toast', { check_updates: reject('err.noSignature') }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], [['error', 'Манифест не подписан — обновление отклонено']]],
    ['failed check in English', { bootstrap: () => boot({ config: config({ ui: { lang: 'en' } }) }), check_updates: reject('err.connect|https://u.example') }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], [['error', 'Could not reach https://u.example']]],
    ['cancelled check: no toast', { check_updates: reject('err.cancelled') }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], []],
    ['failed update: error toast', { start_update: reject('err.noSpace|1.2 GB|300.0 MB') }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates', 'start_update'], [['error', 'На диске не хватает места: нужно 1.2 GB, свободно 300.0 MB']]],
    ['data folder tightened: said once', { bootstrap: () => boot({ dataNotice: { key: 'notice.dataFolderTightened', folder: '/g/launcher', detail: 'stray.untrusted', used: '' } }), check_updates: () => plan({ upToDate: true }) }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], [['ok', 'Другие пользователи могли менять папку данных /g/launcher; теперь она снова только ваша. Их файлы отложены: stray.untrusted.']]],
    ['a move the script undid: said as an error', { bootstrap: () => boot({ dataNotice: { key: 'notice.moveUndone', folder: '/g/launcher', detail: '', used: '' } }), check_updates: () => plan({ upToDate: true }) }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], [['error', 'Лаунчер не переехал в /g/launcher: его копия там пропала или изменилась, пока он закрывался. Он работает с прежнего места.']]],
    ['data folder of another user: named, with what to do', { bootstrap: () => boot({ config: config({ ui: { lang: 'en' } }), dataNotice: { key: 'notice.dataFolderRefused', folder: '/g/launcher', detail: '/g/launcher is owned by user 65534', used: '/h/Velmor Launcher' } }), check_updates: () => plan({ upToDate: true }) }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates'], [['error', 'The data folder /g/launcher is not used (/g/launcher is owned by user 65534): the launcher keeps its data in /h/Velmor Launcher. Give the folder back to your user or move the launcher into a folder of yours.']]],
    ['update that only deletes', { start_update: () => ({ updated: 0, deleted: 2, bytes: 0, version: '2', elapsedMs: 1 }) }, ['bootstrap', 'ui_ready', 'fetch_content', 'check_updates', 'start_update'], [['ok', 'Обновление завершено']]],
  ])('%s', async (_name, over, commands, toasts) => {
    script(over);
    render(<App />);
    await settle();
    const sent = bridge.commands().filter((c) => c !== 'clients_list');
    expect(sent).toEqual(commands);
    expect(bridge.calls.find(([c]) => c === 'check_updates')?.[1] ?? { mode: 'quick' }).toEqual({ mode: 'quick' });
    expect(toastTexts()).toEqual(toasts);
  });

  it('offers the launcher update instead of the game update', async () => {
    script({ check_updates: () => plan({ launcher: { version: '1.1.0', url: 'u', sha256: '', size: 5, notes: '', required: false } }) });
    render(<App />);
    await waitFor(() => expect(bridge.commands()).toContain('update_launcher'), { timeout: 3000 });
    expect(bridge.commands()).not.toContain('start_update');
  });

  it('shows a rejected bootstrap on the error screen and still shows the window', async () => {
    script({ bootstrap: () => { throw 'err.httpClient'; } });
    render(<App />);
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', 'Не удалось создать HTTP-клиент');
    expect(document.querySelector('.spinner')).toBeNull();
    expect(bridge.commands()).toContain('ui_ready');
    expect(document.querySelector('.titlebar')).toBeNull();
  });

  it('keeps the main screen when ui_ready is rejected and runs nothing further', async () => {
    script({ ui_ready: () => { throw 'window not found'; } });
    render(<App />);
    await settle();
    expect(document.querySelector('.titlebar')).not.toBeNull();
    expect(bridge.commands()).not.toContain('fetch_content');
    expect(bridge.commands()).not.toContain('check_updates');
  });

  it('never sends the initial selection to the backend', async () => {
    script();
    render(<App />);
    await settle();
    expect(bridge.commands()).not.toContain('accounts_select');
  });
});

describe('initialSelection', () => {
  const accounts = [{ id: 'a1' }, { id: 'a2' }];
  it.each([
    [false, ['a2', 'a1'], accounts, ['a1']],
    [true, ['a2', 'a1'], accounts, ['a2', 'a1']],
    [true, [], accounts, ['a1']],
    [true, [], [], []],
  ])('remember=%s stored=%j', (remember, selected, list, want) => {
    expect(initialSelection({ config: { ui: { rememberLastAccount: remember } }, selected, accounts: list })).toEqual(want);
  });
});

describe('timers and subscriptions', () => {
  it('polls clients every 4 s from load and content every 30 s, refreshing only the status later', async () => {
    vi.useFakeTimers();
    let answers = 0;
    script({
      fetch_content: () => {
        answers += 1;
        if (answers === 1) throw 'err.connect|x';
        return content(answers * 10, { links: [{ label: 'L' + answers, url: 'https://l', icon: '' }] });
      },
    });
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(document.querySelector('.status-pill--off')).not.toBeNull();
    const clientsCalls = () => bridge.commands().filter((c) => c === 'clients_list').length;
    expect(clientsCalls()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(clientsCalls()).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(22000));
    expect(document.querySelector('.status-pill__count').textContent).toBe('20');
    expect(document.querySelector('.nav__ruler').textContent).toBe('L2');
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(document.querySelector('.status-pill__count').textContent).toBe('30');
    expect(document.querySelector('.nav__ruler').textContent).toBe('L2');
  });

  it('starts no content poll while a fetch is still outstanding', async () => {
    vi.useFakeTimers();
    const slow = deferred();
    script({ fetch_content: slow.handler });
    render(<App />);
    const fetches = () => bridge.commands().filter((c) => c === 'fetch_content').length;
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(fetches()).toBe(1);
    // The start-up fetch has not answered: three poll periods pass without another.
    await act(() => vi.advanceTimersByTimeAsync(3 * 30000));
    expect(fetches()).toBe(1);
    slow.resolve(content(7));
    await settle();
    expect(document.querySelector('.status-pill__count').textContent).toBe('7');
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(fetches()).toBe(2);
    // That poll is outstanding too; a failed answer frees the next one.
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(fetches()).toBe(2);
    slow.reject('err.connect|x');
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(fetches()).toBe(3);
    expect(document.querySelector('.status-pill__count').textContent).toBe('7');
  });

  it('subscribes to progress once and releases the subscription on unmount', async () => {
    script();
    const { unmount } = render(<App />);
    await settle();
    const ids = [...bridge.listeners.keys()];
    expect([...bridge.listeners.values()].map((l) => l.event)).toEqual(['update:progress']);
    unmount();
    await settle();
    expect(bridge.unlistened.filter(([, id]) => ids.includes(id))).toEqual([['update:progress', ids[0]]]);
  });
});

describe('language switch and theme', () => {
  it('switches every text at once and saves the whole configuration', async () => {
    script();
    render(<App />);
    await settle();
    expect(document.querySelector('.icon-btn--close').getAttribute('data-tip')).toBe('Закрыть');
    fireEvent.click(document.querySelector('.lang__button'));
    fireEvent.click(screen.getByText('EN'));
    await settle();
    expect(document.querySelector('.icon-btn--close').getAttribute('data-tip')).toBe('Close');
    const saved = bridge.calls.filter(([c]) => c === 'save_config');
    expect(saved).toHaveLength(1);
    expect(saved[0][1].config.ui.lang).toBe('en');
    expect(saved[0][1].config.game.profiles).toHaveLength(2);
  });

  it('keeps the new language and shows a failed save in it', async () => {
    script({ save_config: () => { throw 'err.write|config.json'; }, check_updates: () => plan({ upToDate: true }) });
    render(<App />);
    await settle();
    fireEvent.click(document.querySelector('.lang__button'));
    fireEvent.click(screen.getByText('EN'));
    await settle();
    expect(toastTexts()).toEqual([['error', 'Could not write config.json']]);
    expect(document.querySelector('.lang__code').textContent).toBe('EN');
  });

  it('saves again when the language in force is chosen', async () => {
    script();
    render(<App />);
    await settle();
    fireEvent.click(document.querySelector('.lang__button'));
    fireEvent.click(screen.getByText('RU', { selector: '.menu__item span' }));
    await settle();
    expect(bridge.commands()).toContain('save_config');
  });

  it.each([
    [{ accent: '#ff0000', accentSoft: '#ff8080' }, false, '#ff0000', '#ff8080'],
    [{ accent: '', accentSoft: '' }, true, '#3ddc84', '#8bf5b8'],
  ])('applies %j', async (branding, reduce, accent, soft) => {
    const c = config();
    script({ bootstrap: () => boot({ config: { ...c, branding: { ...c.branding, ...branding }, ui: { ...c.ui, reduceMotion: reduce } } }) });
    render(<App />);
    await settle();
    const root = document.documentElement;
    expect(root.style.getPropertyValue('--accent')).toBe(accent);
    expect(root.style.getPropertyValue('--accent-soft')).toBe(soft);
    expect(root.classList.contains('reduce-motion')).toBe(reduce);
  });
});

describe('addToast', () => {
  it('keeps the newest four', () => {
    let list = [];
    for (let id = 1; id <= 5; id += 1) list = addToast(list, { id, text: String(id), kind: 'ok' });
    expect(list.map((t) => t.id)).toEqual([2, 3, 4, 5]);
  });
});

describe('statusText', () => {
  const t = makeTranslator('en');
  const idle = { phase: 'idle', file: '', detail: '' };
  it.each([
    [{ bootError: 'boom', progress: { ...idle, phase: 'scan' } }, 'Error: boom'],
    [{ progress: { ...idle, phase: 'scan' } }, 'Verifying client files…'],
    [{ progress: { ...idle, phase: 'download', file: 'element/data/a/b/c/d/e/f/g/h/i/j/k/interfaces.pck' } }, 'Downloading element/…/interfaces.pck'],
    [{ progress: { ...idle, phase: 'download' } }, 'Checking for updates…'],
    [{ progress: { ...idle, phase: 'apply' } }, 'Applying changes…'],
    [{ progress: { ...idle, phase: 'cancelled' } }, 'Cancelled'],
    [{ progress: { ...idle, phase: 'error', detail: 'err.checksum' } }, 'Error: Checksum did not match after the download'],
    [{ progress: { ...idle, phase: 'error' } }, 'Error: unknown'],
    [{ progress: idle, boot: { gameFound: false }, plan: plan() }, 'Client not installed'],
    [{ progress: idle, boot: { gameFound: true }, plan: plan({ files: 1, bytesHuman: '5 B' }) }, 'Update: 1 file · 5 B'],
    [{ progress: { ...idle, phase: 'done' }, boot: { gameFound: true }, plan: plan({ upToDate: true }) }, 'Client is up to date'],
    [{ progress: idle, boot: { gameFound: true }, plan: null }, 'Ready to play'],
  ])('%#', (state, want) => expect(statusText(t, state)).toBe(want));
});
