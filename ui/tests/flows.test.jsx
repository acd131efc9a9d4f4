// The main screen's flows through the root against the scripted backend: the exact commands and
// arguments sent, and what the page does with each answer and rejection.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { account, boot, bridge, client, config, content, deferred, plan, reject, script, settle, texts, toastTexts, unavailable } from './bridge.js';
import { App } from '../src/App.jsx';
import { CANCEL_DELAY_MS } from '../src/screens/ActionBar.jsx';
import { SELF_UPDATE_DELAY_MS } from '../src/screens/SelfUpdate.jsx';

beforeEach(() => bridge.reset());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Commands sent after the start-up, without the polls.
const since = (mark) => bridge.calls.slice(mark).filter(([c]) => c !== 'clients_list' && c !== 'fetch_content');
const status = () => document.querySelector('.progress__status').textContent;
const button = (selector) => document.querySelector(selector);
const press = async (selector) => {
  fireEvent.click(button(selector));
  await settle();
};
async function start(over = {}) {
  script({ check_updates: () => plan({ upToDate: true }), ...over });
  render(<App />);
  await settle();
  return bridge.calls.length;
}

describe('updates', () => {
  it('checks in mode "normal" and shows what it found', async () => {
    const mark = await start();
    bridge.handlers.check_updates = () => plan({ files: 2, bytesHuman: '5.0 MB', version: '1.4.2-121' });
    await press('.actions__check');
    expect(since(mark)).toEqual([['check_updates', { mode: 'normal' }]]);
    expect(status()).toBe('Обновление: 2 файла · 5.0 MB');
    expect(button('.actions__update').getAttribute('data-tip')).toBe('Скачать обновление: 2 файла, 5.0 MB');
    expect(document.querySelector('.version').textContent).toBe('Версия:1.4.2#121');
  });

  it('checks again before it updates, and updates only what the new check found', async () => {
    const mark = await start({ check_updates: () => plan(), start_update: reject('err.gameRunning') });
    expect(toastTexts()).toEqual([['error', 'Игра запущена — закройте клиент перед обновлением']]);
    expect(status()).toBe('Ошибка: Игра запущена — закройте клиент перед обновлением');
    expect(button('.progress__fill').className).toBe('progress__fill progress__fill--error');
    bridge.handlers.start_update = () => ({ updated: 1, deleted: 0, bytes: 10, version: '2', elapsedMs: 1 });
    await press('.actions__update');
    expect(since(mark)).toEqual([
      ['check_updates', { mode: 'normal' }],
      ['start_update', {}],
    ]);
    expect(toastTexts().at(-1)).toEqual(['ok', 'Обновление завершено · 1 файл']);
    expect(status()).toBe('Клиент обновлён');
    expect(button('.actions__check')).not.toBeNull();
  });

  it('does not update when the check before it finds nothing', async () => {
    await start({ check_updates: () => plan(), start_update: reject('err.checkFirst') });
    bridge.handlers.check_updates = () => plan({ upToDate: true });
    const mark = bridge.calls.length;
    await press('.actions__update');
    expect(since(mark)).toEqual([['check_updates', { mode: 'normal' }]]);
    expect(toastTexts().at(-1)).toEqual(['ok', 'Клиент обновлён']);
  });

  it('verifies in mode "full" after its confirmation', async () => {
    const mark = await start();
    await press('.actions__verify');
    expect(texts('.dialog__title')).toEqual(['Полная проверка файлов']);
    expect(texts('.dialog__body p')).toEqual([
      'Лаунчер перечитает все файлы клиента и заменит повреждённые.',
      'Займёт несколько минут. Прервать можно в любой момент.',
      'Нужна при вылетах и пропавших текстурах. Для обновления хватит «Обновить».',
    ]);
    expect(since(mark)).toEqual([]);
    await press('.dialog .btn--primary');
    expect(document.querySelector('.dialog')).toBeNull();
    expect(since(mark)).toEqual([['check_updates', { mode: 'full' }]]);
  });

  it('cancels a long check: the button comes after 1.2 s, the cancel shows no toast', async () => {
    vi.useFakeTimers();
    const mark = await start();
    const pending = deferred();
    bridge.handlers.check_updates = pending.handler;
    bridge.handlers.cancel_update = () => null;
    await press('.actions__check');
    bridge.emit('update:progress', { phase: 'scan', file: 'a', detail: '', filesDone: 1, filesTotal: 4, bytesDone: 0, bytesTotal: 0, speed: 0, eta: 0, percent: 25 });
    await act(() => vi.advanceTimersByTimeAsync(CANCEL_DELAY_MS));
    expect(status()).toBe('Проверяем файлы клиента…');
    await press('.actions__cancel');
    expect(since(mark)).toEqual([['check_updates', { mode: 'normal' }], ['cancel_update', {}]]);
    pending.reject('err.cancelled');
    await settle();
    expect(status()).toBe('Отменено');
    expect(toastTexts()).toEqual([]);
    expect(button('.actions__cancel')).toBeNull();
    expect(button('.progress__fill').style.width).toBe('100%');
  });

  it('asks for the manifest address and sends nothing without one', async () => {
    const mark = await start({ bootstrap: () => boot({ config: config({ server: { manifestUrl: '' } }) }) });
    expect(status()).toBe('Готово к запуску');
    await press('.actions__check');
    expect(since(mark)).toEqual([]);
    expect(toastTexts()).toEqual([['error', 'Адрес манифеста обновлений']]);
  });

  it('follows the progress events in the status line, the percent and the speed', async () => {
    const pending = deferred();
    await start({ check_updates: () => plan(), start_update: pending.handler });
    bridge.emit('update:progress', {
      phase: 'download', file: 'element/data/a/b/c/d/e/f/g/h/i/j/k/interfaces.pck', detail: '', filesDone: 1, filesTotal: 3,
      bytesDone: 5, bytesTotal: 10, speed: 1572864, eta: 65, percent: 49.6,
    });
    await settle();
    expect(status()).toBe('Скачиваем файл element/…/interfaces.pck');
    expect(texts('.progress__pct, .progress__speed')).toEqual(['50%', '1.5 MB/с · осталось 1:05']);
    bridge.emit('update:progress', { phase: 'apply', file: '', detail: '', filesDone: 3, filesTotal: 3, bytesDone: 10, bytesTotal: 10, speed: 0, eta: 0, percent: 100 });
    await settle();
    expect(status()).toBe('Применяем изменения…');
    pending.resolve({ updated: 3, deleted: 0, bytes: 10, version: '2', elapsedMs: 1 });
    await settle();
    expect(texts('.progress__pct')).toEqual(['100%']);
    expect(status()).toBe('Клиент обновлён');
  });

  it('shows a rejected ui_ready in the status line', async () => {
    await start({ ui_ready: reject('window not found') });
    expect(status()).toBe('Ошибка: window not found');
  });

  it('keeps Play disabled while a required update is not applied', async () => {
    await start({ check_updates: () => plan({ required: true }), start_update: reject('err.noServer') });
    expect(unavailable(button('.split__main'))).toBe(true);
    bridge.handlers.check_updates = () => plan({ required: true });
    bridge.handlers.start_update = () => ({ updated: 3, deleted: 0, bytes: 1, version: '2', elapsedMs: 1 });
    await press('.actions__update');
    expect(unavailable(button('.split__main'))).toBe(false);
  });
});

describe('self-update', () => {
  const offer = { version: '1.1.0', url: 'u', sha256: 's', size: 14680064, notes: '', required: false };

  it('opens the card at once, starts the update 900 ms later and starts no game update', async () => {
    vi.useFakeTimers();
    const mark = await start({ check_updates: () => plan({ launcher: offer }), update_launcher: deferred().handler });
    expect(texts('.selfupd__title, .selfupd__version')).toEqual(['Обновляем лаунчер', 'Версия 1.1.0']);
    expect(texts('.selfupd__bytes')).toEqual(['0% · 0 B / 14.0 MB']);
    // The full-window card itself is "selfupd"; only the move's card adds "selfupd__card".
    const card = document.querySelector('[role="dialog"][aria-label="Обновляем лаунчер"]');
    expect([card.className, document.querySelectorAll('.selfupd, .card-layer').length]).toEqual(['selfupd', 1]);
    await act(() => vi.advanceTimersByTimeAsync(SELF_UPDATE_DELAY_MS - 1));
    expect(bridge.commands()).not.toContain('update_launcher');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(since(mark)).toEqual([['update_launcher', {}]]);
    bridge.emit('update:progress', { phase: 'download', file: '', detail: '', filesDone: 0, filesTotal: 0, bytesDone: 7340032, bytesTotal: 0, speed: 0, eta: 0, percent: 50 });
    await settle();
    expect(texts('.selfupd__bytes')).toEqual(['50% · 7.0 MB / 14.0 MB']);
    expect(bridge.commands()).not.toContain('start_update');
  });

  it('shows a failure in the card; Retry tries again, Skip leaves the game update to the action bar', async () => {
    vi.useFakeTimers();
    await start({ check_updates: () => plan({ launcher: offer }), update_launcher: reject('err.launcherChecksum') });
    await act(() => vi.advanceTimersByTimeAsync(SELF_UPDATE_DELAY_MS));
    await settle();
    expect(texts('.selfupd__error')).toEqual(['Контрольная сумма нового лаунчера не совпала']);
    expect(toastTexts()).toEqual([]);
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.selfupd'));
    expect(document.querySelector('.selfupd')).not.toBeNull();
    bridge.handlers.update_launcher = deferred().handler;
    await press('.selfupd .btn--primary');
    expect(bridge.sent('update_launcher')).toHaveLength(2);
    expect(document.querySelector('.selfupd__error')).toBeNull();
    bridge.handlers.update_launcher = reject('err.busy');
    await act(() => vi.advanceTimersByTimeAsync(10));
  });

  it('closes on Skip and offers the game update instead', async () => {
    vi.useFakeTimers();
    await start({ check_updates: () => plan({ launcher: offer }), update_launcher: reject('err.connect|https://u') });
    // The download's last progress stays in phase "download"; once the card is gone the status
    // line tells what the plan holds, not a download that no longer runs.
    bridge.emit('update:progress', { phase: 'download', file: 'launcher', detail: '', filesDone: 0, filesTotal: 1, bytesDone: 5, bytesTotal: 9, speed: 9, eta: 1, percent: 55 });
    await act(() => vi.advanceTimersByTimeAsync(SELF_UPDATE_DELAY_MS));
    await settle();
    expect(texts('.selfupd__error')).toEqual(['Не удалось соединиться с https://u']);
    await press('.selfupd .btn--ghost');
    expect(document.querySelector('.selfupd')).toBeNull();
    expect(button('.actions__update')).not.toBeNull();
    expect(status()).toBe('Обновление: 3 файла · 2.9 KB');
    expect(document.querySelector('.progress__pct')).toBeNull();
    expect(bridge.commands()).not.toContain('start_update');
  });

  it.each([
    ['its button', () => fireEvent.click(document.querySelector('.selfupd .btn--primary'))],
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a press beside the card', () => fireEvent.mouseDown(document.querySelector('.selfupd'))],
  ])("closes the what's-new card with %s", async (_name, close) => {
    await start({ bootstrap: () => boot({ whatsNew: { version: '1.0.9', notes: 'Быстрее.\nЛучше.' } }) });
    expect(texts('.selfupd__title, .selfupd__version, .selfupd__notes')).toEqual(['Лаунчер обновлён', 'Версия 1.0.9', 'Быстрее.\nЛучше.']);
    expect(document.activeElement.textContent).toBe('Понятно');
    expect(document.querySelector('[role="dialog"]').className).toBe('selfupd');
    fireEvent.mouseDown(document.querySelector('.selfupd__panel'));
    expect(document.querySelector('.selfupd')).not.toBeNull();
    close();
    await settle();
    expect(document.querySelector('.selfupd')).toBeNull();
  });
});

describe('launch', () => {
  const three = [account('c', { login: 'cc', nick: 'Ceres' }), account('a', { login: 'aa' }), account('b', { login: 'bb' })];
  const launched = (over = {}) => ({ started: [], failed: [], challenge: null, signedOut: [], ...over });
  const started = (n) => Array.from({ length: n }, (_, i) => ({ pid: 100 + i, account: 'x', nick: '' }));

  it('launches the selected accounts not in game, in the order of the selection, with the current profile', async () => {
    let clients = [client(70, 'a')];
    const mark = await start({
      bootstrap: () => boot({ accounts: three, selected: ['c', 'a', 'b'] }),
      clients_list: () => clients,
      launch_game: () => {
        clients = [...clients, client(71, 'c'), client(72, 'b')];
        return launched({ started: started(2) });
      },
    });
    expect(button('.split__count').textContent).toBe('3');
    await press('.split__main');
    expect(since(mark)).toEqual([['launch_game', { request: { profile: 'x64', accounts: ['c', 'b'] } }]]);
    expect(toastTexts()).toEqual([['ok', 'Клиентов запущено: 2']]);
    expect(bridge.commands().at(-1)).toBe('clients_list');
    expect(button('.split__main').getAttribute('data-tip')).toBe('Выбранные аккаунты уже в игре');
    expect(unavailable(button('.split__main'))).toBe(true);
    expect(texts('.account__playing')).toEqual(['в игре', 'в игре', 'в игре']);
  });

  it('stops at the first signed-out account in list order and launches nothing', async () => {
    const list = [account('a'), account('b', { signedIn: false }), account('c', { signedIn: false })];
    const mark = await start({ bootstrap: () => boot({ accounts: list, selected: ['c', 'b', 'a'] }), launch_game: () => launched() });
    await press('.split__main');
    expect(since(mark)).toEqual([]);
    expect(button('.split__main').textContent).toBe('Играть3');
  });

  it.each([
    ['one started', launched({ started: started(1) }), [['ok', 'Игра запущена']]],
    ['some failed', launched({ failed: ['err.exeMissing|/g/x.exe', 'aa: Access is denied.'] }), [['error', 'Не найден файл клиента: /g/x.exe, aa: Access is denied.']]],
    ['started and failed: the ok toast first', launched({ started: started(1), failed: ['err.auth.server'] }), [['ok', 'Игра запущена'], ['error', 'Сервер авторизации недоступен']]],
    ['a challenge alone', launched({ challenge: { ticket: 't', reason: 'newIp', login: 'aa', account: 'a' } }), []],
    ['started in a folder others may write: said after the start', launched({ started: started(1), notice: 'detail.gameDirShared|/g' }), [['ok', 'Игра запущена'], ['error', 'В папку игры /g могут писать другие пользователи этого компьютера']]],
  ])('answer: %s', async (_name, answer, toasts) => {
    await start({ bootstrap: () => boot({ accounts: three, selected: ['a'] }), launch_game: () => answer });
    await press('.split__main');
    expect(toastTexts()).toEqual(toasts);
    expect(bridge.commands()).not.toContain('accounts_list');
  });

  it('lists the accounts again when some were signed out, and shows them so', async () => {
    await start({
      bootstrap: () => boot({ accounts: three, selected: ['a', 'b'] }),
      launch_game: () => launched({ started: started(1), failed: ['err.auth.revoked|bb'], signedOut: ['b'] }),
      accounts_list: () => [three[0], three[1], { ...three[2], signedIn: false }],
    });
    await press('.split__main');
    expect(bridge.sent('accounts_list')).toEqual([{}]);
    expect(toastTexts()).toEqual([['ok', 'Игра запущена'], ['error', 'Вход на этом компьютере отозван — войдите в аккаунт bb заново']]);
    expect(document.querySelector('.account[data-account="b"] .account__who').textContent).toBe('нужен вход');
  });

  it.each([
    ['launch_game', { launch_game: reject('err.tooManyClients|1') }, 'За раз можно запустить не больше 1 клиентов'],
    ['launch_game', { launch_game: reject('err.exeForeign|/g/element|65534') }, 'Клиент не запущен: /g/element принадлежит другому пользователю (uid 65534)'],
    ['accounts_list', { launch_game: () => launched({ signedOut: ['a'] }), accounts_list: reject('disk full') }, 'disk full'],
  ])('a rejected %s is an error toast', async (_name, over, text) => {
    await start({ bootstrap: () => boot({ accounts: three, selected: ['a'] }), ...over });
    await press('.split__main');
    expect(toastTexts()).toEqual([['error', text]]);
    expect(button('.split__main').textContent).toBe('Играть');
  });

  it('shows "Starting…" and stays disabled while the launch runs', async () => {
    const pending = deferred();
    await start({ bootstrap: () => boot({ accounts: three, selected: ['a', 'b'] }), launch_game: pending.handler });
    await press('.split__main');
    expect([button('.split__main').textContent, unavailable(button('.split__main'))]).toEqual(['Запускается…', true]);
    pending.resolve(launched({ started: started(2) }));
    await settle();
    expect(button('.split__main').textContent).toBe('Играть2');
  });

  it('launches with the profile chosen in the menu', async () => {
    const profiles = [{ id: 'x86', label: 'X32', exe: 'e', args: '', enabled: true }, { id: 'x64', label: 'X64', exe: 'f', args: '', enabled: true }];
    await start({
      bootstrap: () => boot({ accounts: three, selected: ['a'], config: config({ game: { dir: '/g', profiles } }) }),
      launch_game: () => launched({ started: started(1) }),
    });
    await press('.split__toggle');
    await press('.split .menu__item:nth-child(2)');
    await press('.split__main');
    expect(bridge.sent('launch_game')).toEqual([{ request: { profile: 'x64', accounts: ['a'] } }]);
  });
});

describe('stop', () => {
  const list = [account('a', { login: 'ironwall', nick: 'Бастион' }), account('b'), account('c')];
  let clients;
  const stopping = (over = {}) =>
    start({ bootstrap: () => boot({ accounts: list, selected: ['a'] }), clients_list: () => clients, ...over });

  it.each([
    ['a client of the launcher', client(70, 'a', { login: 'ironwall', nick: 'Бастион' }), 'Закрыть клиент Бастион (ironwall)?'],
    ['a client started elsewhere', client(70), 'Закрыть клиент Запущен не из лаунчера?'],
  ])('asks once for %s and stops it', async (_name, only, question) => {
    clients = [only];
    const mark = await stopping({ stop_clients: () => { clients = []; return 1; } });
    await press('.btn--stop');
    expect(texts('.dialog__title')).toEqual(['Закрыть клиенты игры']);
    expect(texts('.dialog__body p')).toEqual([
      question,
      'Клиент попросят закрыться; если не ответит за 2 секунды — снимем принудительно.',
      'Персонаж выйдет из мира не сразу — зайти тем же аккаунтом можно будет не мгновенно.',
    ]);
    expect(texts('.dialog__foot button')).toEqual(['Отмена', 'Закрыть (1)']);
    await press('.dialog .btn--primary');
    expect(since(mark)).toEqual([['stop_clients', { pids: [70] }]]);
    expect(toastTexts()).toEqual([['ok', 'Игра закрыта']]);
    expect(button('.btn--stop')).toBeNull();
  });

  it.each([
    ['nothing went away', () => 0, ['ok', 'Готово к запуску']],
    ['a rejection', reject('err.task|join'), ['error', 'Сбой задачи: join']],
  ])('reports %s', async (_name, answer, toast) => {
    clients = [client(70, 'a')];
    await stopping({ stop_clients: answer });
    await press('.account__stop');
    await press('.dialog .btn--primary');
    expect(toastTexts()).toEqual([toast]);
  });

  it('shows "Closing…" while the stop runs, also after the last client is gone', async () => {
    vi.useFakeTimers();
    clients = [client(70, 'a')];
    const pending = deferred();
    await stopping({ stop_clients: pending.handler });
    await press('.btn--stop');
    await press('.dialog .btn--primary');
    clients = [];
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(document.querySelector('.account--playing')).toBeNull();
    const stop = button('.btn--stop');
    expect([stop.textContent, unavailable(stop)]).toEqual(['Закрываем…', true]);
    pending.resolve(1);
    await settle();
    expect(button('.btn--stop')).toBeNull();
  });

  it('lets the player pick among several clients; the action bar ticks them all', async () => {
    clients = [client(70, 'a', { login: 'ironwall', nick: 'Бастион' }), client(71, 'b'), client(72)];
    const mark = await stopping({ stop_clients: () => 2 });
    await press('.btn--stop');
    expect(texts('.stop-list__row')).toEqual(['Бастион (ironwall)PID 70', 'bPID 71', 'Запущен не из лаунчераPID 72']);
    expect([...document.querySelectorAll('.stop-list input')].map((i) => i.checked)).toEqual([true, true, true]);
    fireEvent.click(document.querySelectorAll('.stop-list input')[1]);
    expect(button('.dialog .btn--primary').textContent).toBe('Закрыть (2)');
    await press('.dialog .btn--primary');
    expect(since(mark)).toEqual([['stop_clients', { pids: [70, 72] }]]);
    expect(document.querySelector('.dialog')).toBeNull();
  });

  it('ticks only the client of the row it was opened from; nothing ticked, nothing to confirm', async () => {
    clients = [client(70, 'a'), client(71, 'b'), client(72, 'c')];
    await stopping();
    await press('.account[data-account="b"] .account__stop');
    expect([...document.querySelectorAll('.stop-list input')].map((i) => i.checked)).toEqual([false, true, false]);
    expect(button('.dialog .btn--primary').textContent).toBe('Закрыть (1)');
    fireEvent.click(document.querySelectorAll('.stop-list input')[1]);
    expect(button('.dialog .btn--primary').disabled).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    await settle();
    expect(document.querySelector('.dialog')).toBeNull();
    expect(bridge.commands()).not.toContain('stop_clients');
  });

  it('turns the pick list into the single question when all but one client have ended', async () => {
    vi.useFakeTimers();
    clients = [client(70, 'a'), client(71, 'b')];
    await stopping();
    await press('.btn--stop');
    expect(document.querySelector('.stop-list')).not.toBeNull();
    clients = [client(71, 'b')];
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(document.querySelector('.stop-list')).toBeNull();
    expect(texts('.dialog__body p')[0]).toBe('Закрыть клиент b?');
  });
});

describe('accounts through the root', () => {
  const list = [account('a', { nick: 'Инейра' }), account('b'), account('c')];

  it('sends every selection change', async () => {
    const mark = await start({ bootstrap: () => boot({ accounts: list, selected: ['a'] }) });
    fireEvent.click(document.querySelector('.account[data-account="c"]'), { ctrlKey: true });
    await settle();
    expect(since(mark)).toEqual([['accounts_select', { ids: ['a', 'c'] }]]);
    expect(texts('.accounts__hint')).toEqual(['Выбрано: 2']);
  });

  it('deletes after its confirmation; the id leaves the selection without a selection command', async () => {
    const mark = await start({ bootstrap: () => boot({ accounts: list, selected: ['a', 'b'] }), account_delete: () => list.slice(1) });
    await press('.account[data-account="a"] .account__delete');
    expect(texts('.dialog__title')).toEqual(['Удалить аккаунт?']);
    expect(texts('.dialog__body p')[0]).toBe('Аккаунт Инейра пропадёт из списка лаунчера.');
    expect(texts('.dialog__foot button')).toEqual(['Отмена', 'Удалить']);
    await press('.dialog .btn--primary');
    expect(since(mark)).toEqual([['account_delete', { id: 'a' }]]);
    expect([...document.querySelectorAll('.account')].map((el) => [el.dataset.account, el.classList.contains('account--on')])).toEqual([
      ['b', true],
      ['c', false],
    ]);
  });

  it('names an account without a nick by its login, and keeps the list when the deletion fails', async () => {
    await start({ bootstrap: () => boot({ accounts: list }), account_delete: reject('Permission denied') });
    await press('.account[data-account="b"] .account__delete');
    expect(texts('.dialog__body p')[0]).toBe('Аккаунт b пропадёт из списка лаунчера.');
    await press('.dialog .btn--primary');
    expect(toastTexts()).toEqual([['error', 'Permission denied']]);
    expect(document.querySelectorAll('.account')).toHaveLength(3);
  });

  it('reorders by the answer only, and shows a rejected order as an error', async () => {
    const pending = deferred();
    await start({ bootstrap: () => boot({ accounts: list }), accounts_reorder: pending.handler });
    const row = (id) => document.querySelector(`.account[data-account="${id}"]`);
    fireEvent.dragStart(row('c'));
    fireEvent.drop(row('a'));
    await settle();
    expect(bridge.sent('accounts_reorder')).toEqual([{ order: ['c', 'a', 'b'] }]);
    expect(texts('.account__text')).toEqual(['a', 'b', 'c']);
    pending.resolve([list[2], list[0], list[1]]);
    await settle();
    expect(texts('.account__text')).toEqual(['c', 'a', 'b']);
    bridge.handlers.accounts_reorder = reject('err.write|accounts.json');
    fireEvent.dragStart(row('b'));
    fireEvent.drop(row('c'));
    await settle();
    expect(toastTexts()).toEqual([['error', 'Не удалось записать accounts.json']]);
    expect(texts('.account__text')).toEqual(['c', 'a', 'b']);
  });
});

describe('news through the root', () => {
  it.each([
    ['an English-only notice while Russian is in force', { en: 'Maintenance' }, 'Maintenance'],
    ['a notice empty in every language', { ru: '', en: '' }, null],
    ['no notice', '', null],
  ])('%s', async (_name, notice, want) => {
    await start({ fetch_content: () => content(5, { notice }) });
    expect(document.querySelector('.banner__text')?.textContent ?? null).toBe(want);
    expect(document.querySelector('.titlebar + .banner') !== null).toBe(want !== null);
  });

  it('shows the slides and the tiles of the content, and the empty state without content', async () => {
    const slide = { title: 'News', text: '', badge: '', image: '', url: '', date: '' };
    const tile = { title: 'Shop', text: '', image: '', icon: 'coins', tone: '', url: '' };
    await start({ fetch_content: () => content(5, { slides: [slide], tiles: [tile] }) });
    expect(texts('.hero__title, .quick__title')).toEqual(['News', 'Shop']);
    cleanup();
    await start({ fetch_content: reject('err.connect|x') });
    expect(texts('.hero__empty b')).toEqual(['Новостей пока нет']);
    expect(document.querySelector('.tiles')).toBeNull();
  });
});
