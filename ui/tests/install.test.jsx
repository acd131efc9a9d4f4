// The install dialog against the scripted bridge (the probe's verdicts, its timing, the folder
// picker) and the install flow through the root: the exact commands in order and what each
// answer or rejection shows.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { boot, bridge, deferred, plan, script, settle, texts, toastTexts } from './bridge.js';
import { App } from '../src/App.jsx';
import { appendFolderName, InstallDialog, PROBE_DELAY_MS, SETTLE_DELAY_MS } from '../src/screens/Install.jsx';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');
const GB = 1024 ** 3;

beforeEach(() => {
  bridge.reset();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const probe = (over = {}) => ({ hasClient: false, writable: true, exists: false, empty: true, free: 100 * GB, path: '/p', ...over });
const field = () => document.querySelector('.install .input');
const main = () => document.querySelector('.install__go');
const warnings = () => texts('.install .note--warn');
const lead = () => document.querySelector('.install__lead').textContent;
const wait = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));

function dialog(props = {}, handlers = {}) {
  bridge.handlers = { probe_game_dir: () => probe(), ...handlers };
  const calls = { install: vi.fn(), close: vi.fn() };
  render(<InstallDialog defaultDir="/home/p/Velmor" folderName="Velmor" plan={null} t={ru} onInstall={calls.install} onClose={calls.close} {...props} />);
  return calls;
}

describe('appendFolderName', () => {
  it.each([
    ['/home/p/Games', 'Velmor', '/home/p/Games/Velmor'],
    ['/home/p/Games/', 'Velmor', '/home/p/Games/Velmor'],
    ['/home/p/VELMOR//', 'Velmor', '/home/p/VELMOR'],
    ['/', 'Games', '/Games'],
    ['D:\\', 'Games', 'D:\\Games'],
    ['D:\\Games\\velmor', 'Velmor', 'D:\\Games\\velmor'],
    ['/home/p/Games', '   ', '/home/p/Games'],
    ['/home/p/Games', ' Velmor ', '/home/p/Games/Velmor'],
  ])('%s with %j gives %s', (picked, name, want) => {
    expect(appendFolderName(picked, name)).toBe(want);
  });
});

describe('install dialog', () => {
  const work = plan({ files: 12, bytes: 5 * GB, bytesHuman: '5.0 GB' });
  it.each([
    // name, probe, plan, lead, warnings, button, enabled
    ['an empty new folder', probe(), null, 'intro', [], 'Установить', true],
    ['the client already there, other files beside it', probe({ hasClient: true, exists: true, empty: false }), work, 'alreadyThere', [], 'Использовать', true],
    ['other files and no client: blocked', probe({ exists: true, empty: false }), null, 'intro', ['occupied'], 'Установить', false],
    ['read-only on a full disk: only read-only', probe({ writable: false, free: 1 }), work, 'size', ['readOnly'], 'Установить', false],
    ['read-only and occupied: only read-only', probe({ writable: false, exists: true, empty: false }), null, 'intro', ['readOnly'], 'Установить', false],
    ['not enough room for the plan', probe({ free: 1 * GB }), work, 'size', ['noSpace'], 'Установить', false],
    ['free space unknown (0): no space warning', probe({ free: 0 }), work, 'size', [], 'Установить', true],
    ['no plan yet: no space warning', probe({ free: 1 }), null, 'intro', [], 'Установить', true],
    ['an up-to-date plan needs nothing', probe({ free: 1 }), plan({ upToDate: true }), 'intro', [], 'Установить', true],
    ['others may write there: a notice, not a block', probe({ shared: true }), null, 'intro', ['shared'], 'Установить', true],
    ['shared and read-only: only read-only', probe({ shared: true, writable: false }), null, 'intro', ['readOnly'], 'Установить', false],
  ])('%s', async (_name, answer, given, leadKey, warned, label, enabled) => {
    dialog({ plan: given }, { probe_game_dir: () => answer });
    await wait(PROBE_DELAY_MS);
    const leads = { intro: ru('install.intro'), alreadyThere: ru('install.alreadyThere'), size: 'Лаунчер скачает клиент игры: 12 файлов, 5.0 GB.' };
    expect(lead()).toBe(leads[leadKey]);
    const words = { occupied: ru('install.occupied'), readOnly: ru('install.readOnly'), noSpace: 'На диске не хватает места: нужно 5.0 GB, свободно 1.0 GB.', shared: ru('install.shared') };
    expect(warnings()).toEqual(warned.map((w) => words[w]));
    expect([main().textContent, !main().disabled]).toEqual([label, enabled]);
  });

  it.each([
    // name, probe, the folder named as the one used
    ['the client\'s own folder names the folder holding it', probe({ hasClient: true, exists: true, empty: false, path: '/g/element', gameDir: '/g' }), '/g'],
    ['a game folder is used as it is', probe({ hasClient: true, exists: true, empty: false, path: '/g', gameDir: '/g' }), null],
    ['an answer without the field names nothing', probe(), null],
  ])('%s', async (_name, answer, used) => {
    dialog({ defaultDir: answer.path }, { probe_game_dir: () => answer });
    await wait(PROBE_DELAY_MS);
    const notes = texts('.install .note:not(.note--warn)');
    expect(notes).toEqual(used ? [`${ru('install.usesParent')} ${used}`] : []);
    expect(warnings()).toEqual([]);
    expect(!main().disabled).toBe(true);
  });

  it('probes 350 ms after the last change, with the trimmed text, once for a word typed letter by letter', async () => {
    dialog();
    await wait(PROBE_DELAY_MS);
    expect(bridge.sent('probe_game_dir')).toEqual([{ path: '/home/p/Velmor' }]);
    for (const text of ['/o', '/op', '/opt ']) {
      fireEvent.input(field(), { target: { value: text } });
      await wait(PROBE_DELAY_MS - 1);
    }
    expect(bridge.sent('probe_game_dir')).toHaveLength(1);
    await wait(1);
    expect(bridge.sent('probe_game_dir')).toEqual([{ path: '/home/p/Velmor' }, { path: '/opt' }]);
  });

  it('waits for the probe of the text as it stands before it installs', async () => {
    dialog();
    await wait(PROBE_DELAY_MS);
    expect(main().disabled).toBe(false);
    fireEvent.input(field(), { target: { value: '/home/p' } });
    expect(main().disabled).toBe(true);
    await wait(PROBE_DELAY_MS);
    expect(main().disabled).toBe(false);
  });

  it('clearing the field removes every warning at once and disables the button', async () => {
    dialog({}, { probe_game_dir: () => probe({ writable: false }) });
    await wait(PROBE_DELAY_MS);
    expect(warnings()).toEqual([ru('install.readOnly')]);
    fireEvent.input(field(), { target: { value: '  ' } });
    expect([warnings(), main().disabled]).toEqual([[], true]);
    await wait(PROBE_DELAY_MS);
    expect(bridge.sent('probe_game_dir')).toHaveLength(1);
  });

  it('drops an answer for a text that has changed since, and shows a rejection as the first warning', async () => {
    const slow = deferred();
    dialog({}, { probe_game_dir: slow.handler });
    await wait(PROBE_DELAY_MS);
    fireEvent.input(field(), { target: { value: '/x' } });
    slow.resolve(probe({ writable: false }));
    await settle();
    expect(warnings()).toEqual([]);
    bridge.handlers.probe_game_dir = () => {
      throw 'err.noDir';
    };
    await wait(PROBE_DELAY_MS);
    expect([warnings(), main().disabled]).toEqual([[ru('err.noDir')], true]);
  });

  it('offers the folder name inside an occupied folder, which then installs', async () => {
    const calls = dialog({ defaultDir: '/home/p/Games' }, { probe_game_dir: ({ path }) => (path === '/home/p/Games' ? probe({ exists: true, empty: false }) : probe()) });
    await wait(PROBE_DELAY_MS);
    const sub = document.querySelector('.install__sub');
    expect([sub.textContent, sub.getAttribute('data-tip')]).toEqual(['/home/p/Games/Velmor', 'Использовать']);
    sub.focus();
    fireEvent.click(sub);
    // The button goes with the focus: the field holds it until Install can act, which takes it.
    expect(document.activeElement).toBe(field());
    await wait(PROBE_DELAY_MS);
    expect([field().value, warnings(), main().disabled]).toEqual(['/home/p/Games/Velmor', [], false]);
    expect(document.activeElement).toBe(main());
    fireEvent.click(main());
    expect(calls.close).toHaveBeenCalled();
    expect(calls.install.mock.calls).toEqual([['/home/p/Games/Velmor', true, true]]);
  });

  it('leaves the focus in the field when the player types there after taking the sub-folder', async () => {
    dialog({ defaultDir: '/home/p/Games' }, { probe_game_dir: ({ path }) => (path === '/home/p/Games' ? probe({ exists: true, empty: false }) : probe()) });
    await wait(PROBE_DELAY_MS);
    const sub = document.querySelector('.install__sub');
    sub.focus();
    fireEvent.click(sub);
    fireEvent.input(field(), { target: { value: '/home/p/Games/Velmor2' } });
    await wait(PROBE_DELAY_MS);
    expect(main().disabled).toBe(false);
    expect(document.activeElement).toBe(field());
  });

  it.each([
    ['a cancelled picker changes nothing', () => null, () => probe(), '/home/p/Velmor', []],
    ['a folder without the client gets the folder name', () => '/mnt/disk/', () => probe(), '/mnt/disk/Velmor', [{ path: '/mnt/disk/' }]],
    ['a folder already named so is taken as it is', () => '/mnt/velmor', () => probe(), '/mnt/velmor', [{ path: '/mnt/velmor' }]],
    ['a folder with the client is taken as it is', () => '/mnt/game', () => probe({ hasClient: true }), '/mnt/game', [{ path: '/mnt/game' }]],
    ['a failed probe of the pick counts as no probe', () => '/mnt/game', () => { throw 'err.noDir'; }, '/mnt/game/Velmor', [{ path: '/mnt/game' }]],
  ])('browse: %s', async (_name, pick, answer, want, probes) => {
    dialog({}, { pick_game_dir: pick, probe_game_dir: answer });
    fireEvent.click(document.querySelector('.install .field__row .btn'));
    await settle();
    expect(field().value).toBe(want);
    expect(bridge.sent('probe_game_dir')).toEqual(probes);
  });

  it('browse: a rejected picker shows its text and blocks until a probe answers', async () => {
    dialog({}, { pick_game_dir: () => { throw 'err.dirReadOnly'; } });
    await wait(PROBE_DELAY_MS);
    fireEvent.click(document.querySelector('.install .field__row .btn'));
    await settle();
    expect([warnings(), main().disabled]).toEqual([[ru('err.dirReadOnly')], true]);
    fireEvent.input(field(), { target: { value: '/y' } });
    await wait(PROBE_DELAY_MS);
    expect([warnings(), main().disabled]).toEqual([[], false]);
  });

  it('focuses its main button; Escape, the backdrop, the cross and Cancel close it without installing', async () => {
    const calls = dialog();
    await wait(PROBE_DELAY_MS);
    expect(document.activeElement).toBe(main());
    fireEvent.keyDown(document.body, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.overlay'));
    fireEvent.mouseDown(document.querySelector('.dialog__body'));
    fireEvent.click(document.querySelector('.dialog__close'));
    fireEvent.click(document.querySelector('.dialog__foot .btn--ghost'));
    expect([calls.close.mock.calls.length, calls.install.mock.calls.length]).toEqual([4, 0]);
  });

  it('speaks English and sends the switches as set', async () => {
    const calls = dialog({ t: en });
    await wait(PROBE_DELAY_MS);
    expect(texts('.install .switch__text')).toEqual(['Shortcut on the desktop', 'Shortcut in the Start menu']);
    fireEvent.click(document.querySelectorAll('.install .switch input')[1]);
    fireEvent.click(main());
    expect(calls.install.mock.calls).toEqual([['/home/p/Velmor', true, false]]);
  });
});

describe('install flow', () => {
  const fresh = () => boot({ gameFound: false, installSuggestion: '/home/p/Velmor', paths: { gameDir: '/e', dataDir: '/d', exeDir: '/e', detected: true } });
  const since = (mark) => bridge.calls.slice(mark).map(([c, a]) => [c, a]).filter(([c]) => !['clients_list', 'fetch_content', 'probe_game_dir'].includes(c));

  async function install(over = {}, switches = [true, true]) {
    script({
      bootstrap: fresh,
      check_updates: () => plan({ upToDate: true }),
      probe_game_dir: () => probe(),
      set_game_dir: ({ dir }) => dir,
      create_shortcut: ({ desktop, startMenu }) => [desktop && '/d/V.desktop', startMenu && '/a/V.desktop'].filter(Boolean),
      relocate: () => false,
    });
    render(<App />);
    await settle();
    Object.assign(bridge.handlers, over);
    const mark = bridge.calls.length;
    fireEvent.click(document.querySelector('.split__main'));
    await wait(PROBE_DELAY_MS);
    const boxes = document.querySelectorAll('.install .switch input');
    switches.forEach((on, i) => !on && fireEvent.click(boxes[i]));
    fireEvent.click(main());
    await settle();
    return mark;
  }

  it('sets the folder, checks, downloads, makes the shortcuts and moves beside the client', async () => {
    const mark = await install({
      bootstrap: () => ({ ...fresh(), gameFound: true }),
      check_updates: () => plan(),
      start_update: () => ({ updated: 3, deleted: 0, bytes: 3000, version: '2', elapsedMs: 5 }),
    });
    expect(document.querySelector('.install')).toBeNull();
    expect(texts('.selfupd__title')).toEqual([ru('settle.title')]);
    expect(document.querySelector('[role="dialog"]').className).toBe('selfupd selfupd__card');
    expect(texts('.settle__dir')).toEqual(['/home/p/Velmor']);
    await wait(SETTLE_DELAY_MS);
    await settle();
    expect(since(mark)).toEqual([
      ['set_game_dir', { dir: '/home/p/Velmor' }],
      ['check_updates', { mode: 'normal' }],
      ['start_update', {}],
      ['bootstrap', {}],
      ['create_shortcut', { desktop: true, startMenu: true }],
      ['relocate', {}],
    ]);
    expect(toastTexts()).toEqual([['ok', 'Обновление завершено · 3 файла'], ['ok', 'Ярлыков создано: 2']]);
    expect(document.querySelector('.selfupd')).toBeNull();
    expect(document.querySelector('.split__main').textContent).toBe('Играть');
  });

  it('a folder already complete: no download, gameFound from a fresh start-up answer, the card stays while the move runs', async () => {
    const moving = deferred();
    const mark = await install({ relocate: moving.handler });
    bridge.handlers.bootstrap = () => ({ ...fresh(), gameFound: true });
    await settle();
    await wait(SETTLE_DELAY_MS);
    expect(since(mark).map(([c]) => c)).toEqual(['set_game_dir', 'check_updates', 'bootstrap', 'create_shortcut', 'relocate']);
    expect(document.querySelector('.progress__fill').style.width).toBe('100%');
    moving.resolve(true);
    await settle();
    expect(texts('.selfupd__title')).toEqual([ru('settle.title')]);
    expect(document.querySelector('[role="dialog"]').className).toBe('selfupd selfupd__card');
  });

  it.each([
    ['both switches off: no shortcut call', {}, [false, false], ['set_game_dir', 'check_updates', 'bootstrap', 'relocate'], []],
    ['the desktop only', {}, [true, false], ['set_game_dir', 'check_updates', 'bootstrap', 'create_shortcut', 'relocate'], [['ok', 'Ярлыков создано: 1']]],
    ['no shortcut made: nothing shown', { create_shortcut: () => [] }, [true, true], ['set_game_dir', 'check_updates', 'bootstrap', 'create_shortcut', 'relocate'], []],
    [
      'a failed shortcut still moves',
      { create_shortcut: () => { throw 'err.noDesktop'; } },
      [true, true],
      ['set_game_dir', 'check_updates', 'bootstrap', 'create_shortcut', 'relocate'],
      [['error', 'Не удалось найти рабочий стол']],
    ],
    [
      'a failed move: the card goes, the error shows',
      { relocate: () => { throw 'err.relocate|mkdir(/g/launcher): Permission denied'; } },
      [true, false],
      ['set_game_dir', 'check_updates', 'bootstrap', 'create_shortcut', 'relocate'],
      [['ok', 'Ярлыков создано: 1'], ['error', 'Не удалось перенести лаунчер к клиенту: mkdir(/g/launcher): Permission denied']],
    ],
    ['a refused folder ends the flow', { set_game_dir: () => { throw 'err.dirReadOnly'; } }, [true, true], ['set_game_dir'], [['error', 'В эту папку нельзя писать']]],
    [
      'a failed check ends it: no shortcut, no move',
      { check_updates: () => { throw 'err.noServer'; } },
      [true, true],
      ['set_game_dir', 'check_updates'],
      [['error', 'Нет связи с сервером обновлений']],
    ],
    [
      'a cancelled download ends it without a toast',
      { check_updates: () => plan(), start_update: () => { throw 'err.cancelled'; } },
      [true, true],
      ['set_game_dir', 'check_updates', 'start_update'],
      [],
    ],
  ])('%s', async (_name, over, switches, commands, toasts) => {
    const mark = await install(over, switches);
    await wait(SETTLE_DELAY_MS);
    await settle();
    expect(since(mark).map(([c]) => c)).toEqual(commands);
    expect(toastTexts()).toEqual(toasts);
    expect(document.querySelector('.selfupd')).toBeNull();
  });

  it('the folder as stored becomes the game folder of the page', async () => {
    await install({ set_game_dir: () => '/stored' });
    await wait(SETTLE_DELAY_MS);
    await settle();
    fireEvent.click(document.querySelector('.titlebar [data-tip="Настройки"]'));
    fireEvent.click(document.querySelectorAll('.tab')[2]);
    expect(texts('.about__grid dd')[2]).toBe('/stored');
  });
});
