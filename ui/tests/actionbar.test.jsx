import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { ActionBar, CANCEL_DELAY_MS, VersionLabel } from '../src/screens/ActionBar.jsx';
import { unavailable } from './bridge.js';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const PROFILES = [
  { id: 'x86', label: { ru: 'Запуск X32', en: 'Launch X32' }, exe: 'a', args: '', enabled: true },
  { id: 'x64', label: { ru: 'Запуск X64', en: 'Launch X64' }, exe: 'b', args: '', enabled: true },
  { id: 'old', label: 'Old', exe: 'c', args: '', enabled: false },
];
const BASE = {
  t: ru, phase: 'idle', percent: 0, speed: 0, eta: 0, busy: false, statusText: 'Готово к запуску', installed: true, upToDate: false,
  updateReady: false, updateFiles: '', updateSize: '', clientVersion: '1.4.2-118', profiles: [PROFILES[1]], activeProfile: 'x64', selectedCount: 1,
  canPlay: true, canLaunch: true, launching: false, clientsRunning: 0, closing: false,
};
function bar(props = {}) {
  const handlers = Object.fromEntries(['onProfile', 'onPlay', 'onInstall', 'onStop', 'onUpdate', 'onCheck', 'onVerify', 'onCancel'].map((k) => [k, vi.fn()]));
  const all = { ...BASE, ...handlers, ...props };
  const view = render(<ActionBar {...all} />);
  return { ...handlers, rerender: (more) => view.rerender(<ActionBar {...all} {...more} />) };
}
const main = () => document.querySelector('.split__main');
const fill = () => document.querySelector('.progress__fill');
const work = () => [...document.querySelectorAll('.actions__set button')].map((b) => [b.textContent, unavailable(b)]);

describe('Play button', () => {
  it.each([
    ['ready', {}, 'Играть', false, null, 'play'],
    ['several selected: a count', { selectedCount: 3 }, 'Играть3', false, null, 'play'],
    ['launching', { launching: true, selectedCount: 3 }, 'Запускается…', true, null, 'spinner'],
    ['busy with a check', { busy: true }, 'Играть', true, null, 'play'],
    ['a required update not applied', { canPlay: false }, 'Играть', true, null, 'play'],
    ['every selected account in game', { canLaunch: false }, 'Играть', true, 'Выбранные аккаунты уже в игре', 'play'],
    ['no game: install', { installed: false, canPlay: false, canLaunch: false }, 'Установить', false, 'Скачать клиент игры целиком', 'download'],
    ['installing', { installed: false, busy: true, selectedCount: 3 }, 'Устанавливается…', true, null, 'spinner'],
  ])('%s', (_name, props, label, disabled, tip, icon) => {
    bar(props);
    expect(main().textContent).toBe(label);
    expect(unavailable(main())).toBe(disabled);
    expect(main().getAttribute('data-tip')).toBe(tip);
    expect(main().querySelector(icon === 'spinner' ? '.spinner' : '.icon--' + icon)).not.toBeNull();
  });

  it('plays when installed and installs when not', () => {
    const h = bar();
    fireEvent.click(main());
    h.rerender({ installed: false });
    fireEvent.click(main());
    expect([h.onPlay.mock.calls.length, h.onInstall.mock.calls.length]).toEqual([1, 1]);
  });

  it('has no profile menu with one enabled profile', () => {
    bar({ profiles: [PROFILES[1], PROFILES[2]] });
    expect(document.querySelector('.split').className).toBe('split');
    expect(document.querySelector('.split__toggle')).toBeNull();
  });

  it('offers the enabled profiles above the button and closes on a choice or a press outside', () => {
    const h = bar({ profiles: PROFILES, activeProfile: 'old', t: en });
    expect(document.querySelector('.split').className).toBe('split split--menu');
    const toggle = document.querySelector('.split__toggle');
    expect(toggle.getAttribute('aria-label')).toBe('Launch profile: Launch X32');
    fireEvent.click(toggle);
    expect(document.querySelector('.split .menu').className).toBe('menu menu--up');
    expect(document.querySelector('.split .menu').getAttribute('aria-label')).toBe('Launch profile');
    expect([...document.querySelectorAll('.split .menu__item')].map((el) => [el.textContent, el.classList.contains('menu__item--active')])).toEqual([
      ['Launch X32', true],
      ['Launch X64', false],
    ]);
    fireEvent.click(document.querySelectorAll('.split .menu__item')[1]);
    expect(h.onProfile).toHaveBeenCalledWith('x64');
    expect(document.querySelector('.split .menu')).toBeNull();
    fireEvent.click(toggle);
    fireEvent.mouseDown(document.querySelector('.progress'));
    expect(document.querySelector('.split .menu')).toBeNull();
  });

  it.each([
    [{ canPlay: false }, true],
    [{ busy: true }, true],
    [{ canLaunch: false }, false],
  ])('profile toggle with %j disabled: %s', (props, disabled) => {
    bar({ profiles: PROFILES, ...props });
    expect(unavailable(document.querySelector('.split__toggle'))).toBe(disabled);
  });
});

describe('stop button', () => {
  it.each([
    ['no client', {}, null],
    ['clients running', { clientsRunning: 2 }, ['Закрыть', false, 'power']],
    ['closing, also once the last client is gone', { closing: true }, ['Закрываем…', true, 'spinner']],
  ])('%s', (_name, props, want) => {
    const h = bar(props);
    const stop = document.querySelector('.btn--stop');
    if (!want) {
      expect(stop).toBeNull();
      return;
    }
    expect([stop.textContent, unavailable(stop), stop.querySelector('.spinner') ? 'spinner' : 'power']).toEqual(want);
    expect(stop.getAttribute('data-tip')).toBe('Выбрать, какие клиенты игры закрыть');
    act(() => stop.click());
    expect(h.onStop).toHaveBeenCalledTimes(want[1] ? 0 : 1);
  });
});

describe('progress area', () => {
  it.each([
    ['idle with a plan up to date', { upToDate: true }, null, 100, 'progress__fill progress__fill--done'],
    ['idle with an update found', {}, null, 0, 'progress__fill'],
    ['scanning', { phase: 'scan', percent: 40, busy: true }, null, 40, 'progress__fill progress__fill--busy progress__fill--scan'],
    ['downloading', { phase: 'download', percent: 62.6, busy: true }, '63%', 62.6, 'progress__fill progress__fill--busy'],
    ['done', { phase: 'done', percent: 100, upToDate: true }, '100%', 100, 'progress__fill'],
    ['error', { phase: 'error', percent: 30 }, '30%', 30, 'progress__fill progress__fill--error'],
    ['cancelled, by the plan', { phase: 'cancelled', percent: 30, upToDate: true }, null, 100, 'progress__fill progress__fill--done'],
  ])('%s', (_name, props, pct, width, cls) => {
    bar(props);
    expect(document.querySelector('.progress__pct')?.textContent ?? null).toBe(pct);
    expect(document.querySelector('.version') !== null).toBe(pct === null);
    expect(fill().style.width).toBe(width + '%');
    expect(fill().className).toBe(cls);
    expect(document.querySelector('[role="progressbar"]').getAttribute('aria-valuenow')).toBe(String(Math.round(width)));
  });

  it.each([
    [{ busy: true, speed: 1572864, eta: 245 }, '1.5 MB/с · осталось 4:05'],
    [{ busy: true, speed: 1024, eta: 0 }, '1.0 KB/с'],
    [{ busy: false, speed: 1024, eta: 3 }, null],
    [{ busy: true, speed: 0, eta: 3 }, null],
  ])('speed %j', (props, want) => {
    bar({ phase: 'download', ...props });
    expect(document.querySelector('.progress__speed')?.textContent ?? null).toBe(want);
  });

  it('says the progress in its region, there from the start, at each step and each tenth only', () => {
    const h = bar();
    const region = document.querySelector('.actionbar [role="status"][aria-live="polite"]');
    // Each change of its words, as a screen reader would hear them.
    const said = [];
    expect(region.textContent).toBe('');
    const steps = [['scan', 0], ['scan', 50], ['download', 3], ['download', 9.9], ['download', 10], ['download', 17], ['download', 35.5], ['download', 100], ['apply', 100], ['done', 100], ['cancelled', 0]];
    for (const [phase, percent] of steps) {
      h.rerender({ phase, percent, busy: true });
      if (said.at(-1) !== region.textContent) said.push(region.textContent);
    }
    expect(said).toEqual(['Проверяем файлы клиента…', 'Скачано 0 %', 'Скачано 10 %', 'Скачано 30 %', 'Скачано 100 %', 'Применяем изменения…', '', 'Отменено']);
    expect(document.querySelector('.actionbar [role="status"]')).toBe(region);
    // Under a card that reads the progress itself, it says nothing.
    h.rerender({ phase: 'download', percent: 50, covered: true });
    expect(region.textContent).toBe('');
  });

  it('shows the status text with itself as its tooltip', () => {
    bar({ statusText: 'Скачиваем файл a.pck' });
    const status = document.querySelector('.progress__status');
    expect([status.textContent, status.getAttribute('data-tip')]).toEqual(['Скачиваем файл a.pck', 'Скачиваем файл a.pck']);
    // Assistive technology reads the bar as a progress bar named by the status line.
    const track = document.querySelector('.progress__track');
    expect(['role', 'aria-label', 'aria-valuemin', 'aria-valuemax'].map((a) => track.getAttribute(a))).toEqual(['progressbar', 'Скачиваем файл a.pck', '0', '100']);
  });
});

describe('update buttons', () => {
  it.each([
    ['update found', { updateReady: true, updateFiles: '3 файла', updateSize: '2.9 KB' }, [['Обновить', false], ['Проверка', false]], 'Скачать обновление: 3 файла, 2.9 KB'],
    ['nothing found', {}, [['Обновление', false], ['Проверка', false]], 'Спросить сервер, не вышло ли обновление'],
    ['busy', { busy: true }, [['Обновление', true], ['Проверка', true]], 'Спросить сервер, не вышло ли обновление'],
  ])('%s', (_name, props, buttons, tip) => {
    const h = bar(props);
    expect(work()).toEqual(buttons);
    const first = document.querySelector('.actions__set button');
    expect(first.getAttribute('data-tip')).toBe(tip);
    // click() as a user's press: a button out of use ignores it.
    act(() => first.click());
    act(() => document.querySelector('.actions__verify').click());
    const calls = [h.onUpdate, h.onCheck, h.onVerify].map((f) => f.mock.calls.length);
    expect(calls).toEqual(props.busy ? [0, 0, 0] : props.updateReady ? [1, 0, 1] : [0, 1, 1]);
  });

  it('has no update buttons while the game is not installed', () => {
    bar({ installed: false });
    expect(document.querySelector('.actions__set')).toBeNull();
  });

  it('shows the cancel button only after 1.2 s of work, over the hidden buttons, and drops it when the work ends', async () => {
    vi.useFakeTimers();
    const h = bar({ busy: true });
    await act(() => vi.advanceTimersByTimeAsync(CANCEL_DELAY_MS - 1));
    expect(document.querySelector('.actions__cancel')).toBeNull();
    expect(document.querySelector('.actions__set').className).toBe('actions__set');
    await act(() => vi.advanceTimersByTimeAsync(1));
    const cancel = document.querySelector('.actions__work > .actions__cancel');
    expect(cancel.textContent).toBe('Отмена');
    expect(document.querySelector('.actions__set').className).toBe('actions__set actions__set--away');
    fireEvent.click(cancel);
    expect(h.onCancel).toHaveBeenCalledTimes(1);
    h.rerender({ busy: false });
    expect(document.querySelector('.actions__cancel')).toBeNull();
    h.rerender({ busy: true });
    await act(() => vi.advanceTimersByTimeAsync(600));
    h.rerender({ busy: false });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(document.querySelector('.actions__cancel')).toBeNull();
  });

  it('shows the cancel button alone while installing', async () => {
    vi.useFakeTimers();
    bar({ busy: true, installed: false });
    await act(() => vi.advanceTimersByTimeAsync(CANCEL_DELAY_MS));
    expect(document.querySelector('.actions > .actions__cancel').textContent).toBe('Отмена');
  });
});

// The bar's buttons keep the focus while their work runs, and one that goes hands it on.
describe('focus', () => {
  const at = () => document.activeElement.className.split(' ').find((c) => c.startsWith('actions__') || c.startsWith('split__') || c === 'btn--stop');
  it('Play keeps it while the launch runs and once every account is in game', () => {
    const h = bar();
    main().focus();
    h.rerender({ launching: true });
    h.rerender({ launching: false, canLaunch: false, clientsRunning: 1 });
    expect([at(), unavailable(main())]).toEqual(['split__main', true]);
  });

  it('the stop button, once no client runs, gives it to Play', () => {
    const h = bar({ clientsRunning: 1 });
    document.querySelector('.btn--stop').focus();
    h.rerender({ clientsRunning: 0, closing: true });
    expect(at()).toBe('btn--stop');
    h.rerender({ clientsRunning: 0, closing: false });
    expect(at()).toBe('split__main');
  });

  it('Check gives it to Cancel as the work goes on, and Cancel to Update when the work ends', async () => {
    vi.useFakeTimers();
    const h = bar();
    document.querySelector('.actions__check').focus();
    h.rerender({ busy: true });
    await act(() => vi.advanceTimersByTimeAsync(CANCEL_DELAY_MS));
    expect(at()).toBe('actions__cancel');
    h.rerender({ busy: false, updateReady: true });
    expect(at()).toBe('actions__update');
  });
});

describe('VersionLabel', () => {
  it.each([
    ['1.4.2-118', 'Версия:1.4.2#118', 'Версия клиента: 1.4.2-118'],
    ['1.4-2-7', 'Версия:1.4-2#7', 'Версия клиента: 1.4-2-7'],
    ['1.4.2-rc', 'Версия:1.4.2-rc', 'Версия клиента: 1.4.2-rc'],
    ['1.4.2', 'Версия:1.4.2', 'Версия клиента: 1.4.2'],
    ['', 'Версия неизвестна', null],
  ])('%j', (version, text, tip) => {
    const { container } = render(<VersionLabel version={version} t={ru} />);
    const el = container.firstChild;
    expect(el.textContent).toBe(text);
    expect(el.getAttribute('data-tip')).toBe(tip);
    expect(el.classList.contains('version--unknown')).toBe(version === '');
  });
});
