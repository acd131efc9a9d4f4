// The settings dialog and its widgets against the scripted bridge: what each tab shows, what
// Save sends and in which order, every failure as its text, and the root's save and reset.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { boot, bridge, config, deferred, plan, reject, script, settle, texts, toastTexts } from './bridge.js';
import { App } from '../src/App.jsx';
import { levelWord, SelectMenu } from '../src/components/fields.jsx';
import { QUALITY_PRESETS, SettingsDialog } from '../src/screens/Settings.jsx';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');

beforeEach(() => bridge.reset());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const game = (over = {}) => ({
  available: true, path: '/g/element/userdata/systemsettings.ini', width: 1920, height: 1080, fullScreen: false, wideScreen: false, verticalSync: false,
  gamma: 51, level: 3, sight: 3, shadow: 0, waterEffect: 2, treeDetail: 3, grassDetail: 3, cloudDetail: 3, texDetail: 0,
  simpleTerrain: false, fullGlow: false, spaceWarp: false, sunFlare: false, scaleUi: 0, soundVol: 1, musicVol: 1, ...over,
});
const $ = (selector) => document.querySelector(selector);
const press = async (selector, index = 0) => {
  fireEvent.click(document.querySelectorAll(selector)[index]);
  await settle();
};
const tab = (i) => press('.tab', i);
const levels = () => [...document.querySelectorAll('.level')].map((el) => [el.querySelector('.level__label').textContent, el.querySelector('input').value, el.querySelector('.level__value').textContent]);
const slide = (label, value) => {
  const row = [...document.querySelectorAll('.level')].find((el) => el.querySelector('.level__label').textContent === label);
  fireEvent.input(row.querySelector('input'), { target: { value: String(value) } });
};

function dialog(props = {}, handlers = {}) {
  bridge.handlers = { game_settings_read: () => game(), game_resolutions: () => [[1280, 720], [1920, 1080], [2560, 1440]], game_settings_write: ({ settings }) => settings, ...handlers };
  const calls = { save: vi.fn(() => Promise.resolve()), reset: vi.fn(() => Promise.resolve()), close: vi.fn(), toast: vi.fn() };
  render(
    <SettingsDialog
      config={config()}
      boot={boot({ brandMark: 'Velmor Launcher', brandSite: 'https://velmor.example/' })}
      clientVersion="1.4.2-121"
      t={ru}
      onSave={calls.save}
      onReset={calls.reset}
      onClose={calls.close}
      onToast={calls.toast}
      {...props}
    />,
  );
  return calls;
}

describe('widgets', () => {
  it.each([
    [0, 2, 'quality.off'], [1, 2, 'quality.medium'], [2, 2, 'quality.max'],
    [0, 4, 'quality.off'], [1, 4, 'quality.low'], [2, 4, 'quality.medium'], [3, 4, 'quality.high'], [4, 4, 'quality.max'],
    [1, 8, 'quality.low'], [0, 0, 'quality.high'], [5, 4, ''], [7, 4, ''], [-1, 4, ''],
  ])('level %i of %i reads %j', (value, max, word) => {
    expect(levelWord(value, max)).toBe(word);
  });

  it('the select shows the chosen label, or the first one for a value none has, and ticks only an exact match', () => {
    const change = vi.fn();
    const options = [{ value: 'a', label: 'Альфа' }, { value: 'b', label: 'Бета' }];
    const view = render(<SelectMenu value="b" options={options} onChange={change} />);
    expect($('.select2__button').textContent).toBe('Бета');
    fireEvent.click($('.select2__button'));
    expect([$('.select2').className, $('.select2__button').getAttribute('aria-expanded')]).toEqual(['select2 select2--open', 'true']);
    expect([...document.querySelectorAll('.select2__item')].map((el) => [el.className, el.getAttribute('aria-selected')])).toEqual([
      ['select2__item', 'false'], ['select2__item select2__item--on', 'true'],
    ]);
    fireEvent.click(document.querySelectorAll('.select2__item')[0]);
    expect([change.mock.calls, $('.select2__list')]).toEqual([[['a']], null]);
    view.rerender(<SelectMenu value="zz" options={options} onChange={change} />);
    expect($('.select2__button').textContent).toBe('Альфа');
    fireEvent.click($('.select2__button'));
    expect(document.querySelectorAll('.select2__item--on').length).toBe(0);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect($('.select2__list')).toBeNull();
    fireEvent.click($('.select2__button'));
    fireEvent.mouseDown(document.body);
    expect($('.select2__list')).toBeNull();
    view.rerender(<SelectMenu value="" options={[]} onChange={change} />);
    expect($('.select2__button').textContent).toBe('');
  });

  it('the select by keyboard: named with its value, opens on the chosen option, a choice keeps the focus on its button, Escape goes on to the page', async () => {
    const change = vi.fn();
    const page = vi.fn();
    document.addEventListener('keydown', page);
    const options = [{ value: 'a', label: 'Альфа' }, { value: 'b', label: 'Бета' }, { value: 'c', label: 'Гамма' }];
    render(<SelectMenu value="b" label="Буква" options={options} onChange={change} />);
    const button = $('.select2__button');
    expect(button.getAttribute('aria-label')).toBe('Буква: Бета');
    button.focus();
    fireEvent.keyDown(button, { key: 'ArrowDown' });
    await settle();
    expect([$('.select2__list').getAttribute('aria-label'), document.activeElement.textContent]).toEqual(['Буква', 'Бета']);
    fireEvent.keyDown(document.activeElement, { key: 'ArrowDown' });
    fireEvent.click(document.activeElement);
    await settle();
    expect([change.mock.calls, $('.select2__list'), document.activeElement]).toEqual([[['c']], null, button]);
    fireEvent.click(button, { detail: 0 });
    await settle();
    fireEvent.keyDown(document.activeElement, { key: 'Escape' });
    await settle();
    document.removeEventListener('keydown', page);
    expect([$('.select2__list'), page.mock.calls.filter(([e]) => e.key === 'Escape').length]).toEqual([null, 1]);
  });
});

describe('settings dialog', () => {
  it('opens on General with the three tabs in order', () => {
    dialog({ t: en });
    expect(texts('.tab')).toEqual(['General', 'Graphics', 'About']);
    expect($('.tab--on').textContent).toBe('General');
    expect(texts('.dialog__title')).toEqual(['Settings']);
    expect(texts('.settings .field__label')).toEqual(['After the game starts', 'Speed limit, KB/s (0 = unlimited)', 'Reset the verification cache']);
  });

  it('has its tabs as one stop: the arrows, Home and End choose a tab and move the focus; the body is its panel', async () => {
    dialog({ t: en });
    const stops = () => [...document.querySelectorAll('.tab')].map((el) => el.tabIndex);
    const panel = () => $('.dialog__body[role="tabpanel"]');
    expect(stops()).toEqual([0, -1, -1]);
    $('.tab--on').focus();
    for (const [key, want] of [['ArrowRight', 'Graphics'], ['ArrowRight', 'About'], ['ArrowRight', 'General'], ['ArrowLeft', 'About'], ['Home', 'General'], ['End', 'About']]) {
      fireEvent.keyDown(document.activeElement, { key });
      await settle();
      expect([key, document.activeElement.textContent, $('.tab--on').textContent]).toEqual([key, want, want]);
      expect(document.getElementById(panel().getAttribute('aria-labelledby'))).toBe(document.activeElement);
    }
    expect(stops()).toEqual([-1, -1, 0]);
    expect($('.tab--on').getAttribute('aria-controls')).toBe(panel().id);
  });

  it('saves the working copy with the edited fields and everything else as it came, then closes', async () => {
    const calls = dialog();
    await press('.select2__button');
    expect(texts('.select2__item')).toEqual(['оставить окно', 'свернуть лаунчер', 'скрыть лаунчер до выхода из игры']);
    await press('.select2__item', 2);
    fireEvent.click($('.switch input'));
    fireEvent.input($('.settings__speed'), { target: { value: '512' } });
    await press('.settings__save');
    const want = config();
    want.ui = { ...want.ui, afterLaunch: 'close', rememberLastAccount: false };
    want.update = { speedLimit: 512 };
    expect(calls.save.mock.calls).toEqual([[want]]);
    expect(bridge.commands()).toEqual([]);
    expect(calls.toast.mock.calls).toEqual([['Сохранено']]);
    expect(calls.close).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['', 0],
    ['abc', 0],
    ['-5', -5],
    ['2048', 2048],
  ])('the speed limit typed as %j is stored as %j', async (text, want) => {
    const calls = dialog();
    fireEvent.input($('.settings__speed'), { target: { value: text } });
    await press('.settings__save');
    expect(calls.save.mock.calls[0][0].update.speedLimit).toBe(want);
  });

  it('a refused configuration: error toast, still open, game settings not written; Save is off while it runs', async () => {
    const saving = deferred();
    const calls = dialog();
    calls.save.mockImplementation(saving.handler);
    await tab(1);
    await press('.settings__save');
    expect($('.settings__save').disabled).toBe(true);
    saving.reject('err.badLink');
    await settle();
    expect($('.settings__save').disabled).toBe(false);
    expect(calls.toast.mock.calls).toEqual([['Ссылку такого вида лаунчер не открывает', 'error']]);
    expect([calls.close.mock.calls.length, bridge.sent('game_settings_write')]).toEqual([0, []]);
  });

  it('a failed game settings write after the saved configuration: error toast, still open; Save again retries both', async () => {
    const calls = dialog({}, { game_settings_write: reject('err.writeGameConfig|the file is read-only') });
    await tab(1);
    await press('.settings__save');
    expect(calls.toast.mock.calls).toEqual([['Не удалось записать настройки клиента: the file is read-only', 'error']]);
    expect([calls.save.mock.calls.length, calls.close.mock.calls.length]).toEqual([1, 0]);
    bridge.handlers.game_settings_write = ({ settings }) => settings;
    await press('.settings__save');
    expect([calls.save.mock.calls.length, bridge.sent('game_settings_write').length, calls.close.mock.calls.length]).toEqual([2, 2, 1]);
  });

  it.each([
    ['an answer', () => null, ['Кэш сброшен — следующая проверка пересчитает все файлы']],
    ['a rejection', reject('err.busy'), ['Операция уже выполняется', 'error']],
  ])('clears the cache at once, not on Save: %s', async (_name, handler, toast) => {
    const calls = dialog({}, { clear_cache: handler });
    await press('.settings__clear');
    expect(bridge.sent('clear_cache')).toEqual([{}]);
    expect(calls.toast.mock.calls).toEqual([toast]);
  });

  it('Graphics: reads the settings and the sizes together once, shows them, writes them with Save', async () => {
    const calls = dialog();
    await tab(1);
    expect(bridge.commands()).toEqual(['game_settings_read', 'game_resolutions']);
    expect($('.select2__button').textContent).toBe('1920 × 1080');
    expect(texts('.settings .switch__text')).toEqual([
      'Полноэкранный режим', 'Широкоэкранный интерфейс', 'Вертикальная синхронизация', 'Свечение', 'Блики солнца', 'Искажение пространства', 'Упрощённый ландшафт',
    ]);
    expect(levels()).toEqual([
      ['Общее качество', '3', 'высоко'],
      ['Дальность обзора', '3', 'высоко'], ['Тени', '0', 'выкл'], ['Вода', '2', 'средне'],
      ['Деревья', '3', 'высоко'], ['Трава', '3', 'высоко'], ['Облака', '3', 'высоко'],
    ]);
    expect($('.level--master')).not.toBeNull();
    await press('.select2__button');
    await press('.select2__item', 2);
    await tab(0);
    await tab(1);
    expect(bridge.commands()).toEqual(['game_settings_read', 'game_resolutions']);
    await press('.settings__save');
    expect(calls.save).toHaveBeenCalledTimes(1);
    expect(bridge.sent('game_settings_write')).toEqual([{ settings: game({ width: 2560, height: 1440 }) }]);
  });

  it('the master level sets its preset row; a single slider then leaves the level alone', async () => {
    dialog();
    await tab(1);
    slide('Общее качество', 0);
    slide('Вода', 4);
    fireEvent.input(document.querySelectorAll('.settings .field .slider')[0], { target: { value: '70' } });
    await press('.settings__save');
    expect(bridge.sent('game_settings_write')[0].settings).toEqual(game({ ...QUALITY_PRESETS[0], level: 0, waterEffect: 4, gamma: 70 }));
    expect(QUALITY_PRESETS[0]).toMatchObject({ texDetail: 2, simpleTerrain: true });
    expect(QUALITY_PRESETS[4]).toEqual({
      sight: 4, shadow: 2, waterEffect: 4, treeDetail: 4, grassDetail: 4, cloudDetail: 4, texDetail: 0, simpleTerrain: false, fullGlow: true, sunFlare: true, spaceWarp: true,
    });
  });

  it('values outside the sliders show no word; a size missing from the list shows the first one and is kept', async () => {
    dialog({}, { game_settings_read: () => game({ level: 7, sight: 5, width: 1000, height: 700 }) });
    await tab(1);
    expect(levels().slice(0, 2)).toEqual([['Общее качество', '4', ''], ['Дальность обзора', '4', '']]);
    expect($('.select2__button').textContent).toBe('1280 × 720');
    await press('.select2__button');
    expect(document.querySelectorAll('.select2__item--on').length).toBe(0);
    await press('.settings__save');
    expect(bridge.sent('game_settings_write')[0].settings).toMatchObject({ width: 1000, height: 700, level: 7 });
  });

  it('no settings file: the note only, and Save still writes the values read', async () => {
    dialog({}, { game_settings_read: () => game({ available: false }) });
    await tab(1);
    expect(texts('.settings .note--warn')).toEqual([ru('settings.videoMissing')]);
    expect(levels()).toEqual([]);
    await press('.settings__save');
    expect(bridge.sent('game_settings_write')).toEqual([{ settings: game({ available: false }) }]);
  });

  it('a failed read: error toast, its text and Try again in the tab, the next visit reads again; failed sizes give an empty list', async () => {
    const calls = dialog({}, { game_settings_read: reject('err.busy'), game_resolutions: reject('x') });
    await tab(1);
    expect(calls.toast.mock.calls).toEqual([['Операция уже выполняется', 'error']]);
    expect($('.dialog__body .spinner')).toBeNull();
    expect($('.settings__error').textContent).toBe('Операция уже выполняется' + 'Повторить');
    await press('.settings__retry');
    expect($('.settings__error').textContent).toContain('Операция уже выполняется');
    bridge.handlers.game_settings_read = () => game();
    await tab(2);
    await tab(1);
    expect($('.settings__error')).toBeNull();
    expect(bridge.commands()).toEqual(['game_settings_read', 'game_resolutions', 'game_settings_read', 'game_resolutions', 'game_settings_read', 'game_resolutions']);
    bridge.handlers.game_resolutions = reject('x');
    expect($('.select2__button').textContent).toBe('');
    await press('.settings__save');
    expect(bridge.sent('game_settings_write')).toHaveLength(1);
  });

  it('About: versions and folders; the unknown client; opens the data folder; links from the working copy', async () => {
    const links = [{ label: { ru: 'Форум', en: 'Forum' }, url: 'https://forum.example/', icon: '' }];
    const calls = dialog({ clientVersion: '', config: config({ links }) }, { open_path: reject('err.notClientFolder'), open_external: () => null });
    await tab(2);
    expect(texts('.about__grid dt')).toEqual(['Лаунчер', 'Клиент', 'Папка игры', 'Данные лаунчера', 'Форум']);
    expect(texts('.about__grid dd')).toEqual(['1.0.9', 'неизвестно', '/g', '/d', 'https://forum.example/']);
    expect(texts('.settings__section')).toEqual(['О программе']);
    expect($('.about__brand').textContent).toBe('Velmor Launcherhttps://velmor.example/');
    await press('.about__brand .linkbtn');
    await press('.about__grid .linkbtn');
    expect(bridge.sent('open_external')).toEqual([{ url: 'https://velmor.example/' }, { url: 'https://forum.example/' }]);
    await press('.settings__row .btn--ghost');
    expect(bridge.sent('open_path')).toEqual([{ path: '/d' }]);
    expect(calls.toast.mock.calls).toEqual([['Эта папка не относится к клиенту', 'error']]);
    expect($('.settings .input--mono')).toBeNull();
  });

  it('About without links shows no second section; with the game missing the folder field edits game.dir', async () => {
    const calls = dialog({ boot: boot({ gameFound: false }) }, { pick_game_dir: () => '/picked' });
    await tab(2);
    expect(texts('.settings__section')).toEqual([]);
    expect(texts('.settings .field__label')).toEqual(['Папка с клиентом']);
    expect($('.settings .input--mono').value).toBe('/g');
    await press('.settings .field__row .btn');
    expect($('.settings .input--mono').value).toBe('/picked');
    bridge.handlers.pick_game_dir = () => null;
    await press('.settings .field__row .btn');
    bridge.handlers.pick_game_dir = reject('err.busy');
    await press('.settings .field__row .btn');
    expect(calls.toast.mock.calls).toEqual([['Операция уже выполняется', 'error']]);
    await press('.settings__save');
    expect(calls.save.mock.calls[0][0].game.dir).toBe('/picked');
  });

  it('reset asks first; a confirmed reset waits for the reset and closes, a refused one stays', async () => {
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const calls = dialog();
    await tab(2);
    await press('.about__reset');
    expect(ask.mock.calls).toEqual([['Вернуть все настройки лаунчера к значениям по умолчанию?']]);
    expect(calls.reset).not.toHaveBeenCalled();
    ask.mockReturnValue(true);
    calls.reset.mockImplementation(() => Promise.reject('err.busy'));
    await press('.about__reset');
    expect([calls.reset.mock.calls.length, calls.close.mock.calls.length, calls.toast.mock.calls.length]).toEqual([1, 0, 0]);
    calls.reset.mockImplementation(() => Promise.resolve());
    await press('.about__reset');
    expect(calls.close).toHaveBeenCalledTimes(1);
  });

  it('Escape with a list open closes the list and the dialog; the backdrop, the cross and Cancel close without saving', async () => {
    const calls = dialog();
    await press('.select2__button');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect([$('.select2__list'), calls.close.mock.calls.length]).toEqual([null, 1]);
    fireEvent.mouseDown($('.overlay'));
    fireEvent.mouseDown($('.dialog__body'));
    fireEvent.click($('.dialog__close'));
    fireEvent.click($('.dialog__foot .btn--ghost'));
    expect([calls.close.mock.calls.length, calls.save.mock.calls.length]).toEqual([4, 0]);
  });
});

describe('settings through the root', () => {
  async function start(over = {}) {
    script({
      check_updates: () => plan({ upToDate: true }),
      reset_config: () => config({ branding: { accent: '', accentSoft: '' }, ui: { lang: 'ru', afterLaunch: 'none' } }),
      ...over,
    });
    render(<App />);
    await settle();
    bridge.reset();
  }
  const gear = () => press('.titlebar [data-tip="Настройки"]');

  it('Save sends the whole configuration and the page runs on it; reopening shows it', async () => {
    await start();
    await gear();
    await press('.select2__button');
    await press('.select2__item', 0);
    await press('.settings__save');
    const want = config();
    want.ui.afterLaunch = 'none';
    expect(bridge.calls).toEqual([['save_config', { config: want }]]);
    expect(toastTexts()).toEqual([['ok', 'Сохранено']]);
    expect($('.settings')).toBeNull();
    await gear();
    expect($('.select2__button').textContent).toBe('оставить окно');
  });

  it('a refused save keeps the dialog and the edits', async () => {
    await start({ save_config: reject('invalid args `config` for command `save_config`') });
    await gear();
    await press('.select2__button');
    await press('.select2__item', 0);
    await press('.settings__save');
    expect(toastTexts()).toEqual([['error', 'invalid args `config` for command `save_config`']]);
    expect($('.select2__button').textContent).toBe('оставить окно');
  });

  it('reset: the defaults replace the configuration at once, with their accent, and a toast', async () => {
    await start({ bootstrap: () => boot({ config: config({ branding: { accent: '#ff0000', accentSoft: '#ff8888' } }) }) });
    expect(document.documentElement.style.getPropertyValue('--accent')).toBe('#ff0000');
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await gear();
    await tab(2);
    await press('.about__reset');
    expect(bridge.commands()).toEqual(['reset_config']);
    expect(document.documentElement.style.getPropertyValue('--accent')).toBe('#3ddc84');
    expect(toastTexts()).toEqual([['ok', 'Сохранено']]);
    expect($('.settings')).toBeNull();
  });

  it('the news stop moving while the dialog is open', async () => {
    vi.useFakeTimers();
    try {
      await start({ fetch_content: () => ({ slides: [{ title: 'a' }, { title: 'b' }], tiles: [], status: null, notice: '', links: [], socials: [] }) });
      const on = () => [...document.querySelectorAll('.hero__dot')].findIndex((d) => d.classList.contains('hero__dot--on'));
      await gear();
      await vi.advanceTimersByTimeAsync(20000);
      expect(on()).toBe(0);
      fireEvent.click($('.dialog__close'));
      await vi.advanceTimersByTimeAsync(8000);
      expect(on()).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
