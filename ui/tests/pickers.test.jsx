// The code cells and the list picker: typing, pasting and deleting across the cells; the picker's
// keys, pointer and type-ahead.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { Dropdown, OtpInput, TYPE_AHEAD_MS } from '../src/components/pickers.jsx';
import { useEscape } from '../src/components/menus.js';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const cells = () => [...document.querySelectorAll('.otp__cell')];
const values = () => cells().map((c) => c.value).join(',');
const focused = () => cells().indexOf(document.activeElement);

function otp(props = {}) {
  const onComplete = vi.fn();
  render(<OtpInput label={(n) => 'Цифра ' + n} onComplete={onComplete} {...props} />);
  return onComplete;
}
const type = (i, value, data) => fireEvent.input(cells()[i], { target: { value }, data });
const paste = (i, text) => fireEvent.paste(cells()[i], { clipboardData: { getData: () => text } });

describe('code cells', () => {
  it('start empty with the focus in the first cell, labelled by number, numeric, the first one for autofill', () => {
    otp();
    expect(values()).toBe(',,,,,');
    expect(focused()).toBe(0);
    expect(cells().map((c) => c.getAttribute('aria-label'))).toEqual(['Цифра 1', 'Цифра 2', 'Цифра 3', 'Цифра 4', 'Цифра 5', 'Цифра 6']);
    expect(cells().map((c) => [c.getAttribute('inputmode'), c.getAttribute('autocomplete'), c.maxLength])).toEqual([
      ['numeric', 'one-time-code', 6], ['numeric', 'off', 1], ['numeric', 'off', 1], ['numeric', 'off', 1], ['numeric', 'off', 1], ['numeric', 'off', 1],
    ]);
  });

  it('typing moves on cell by cell and completes with the sixth digit', () => {
    const done = otp();
    '12345'.split('').forEach((d, i) => type(i, d));
    expect([values(), focused(), done.mock.calls.length]).toEqual(['1,2,3,4,5,', 5, 0]);
    type(5, '6');
    expect(done.mock.calls).toEqual([['123456']]);
    expect(focused()).toBe(5);
    expect(cells().map((c) => c.className)).toEqual(Array(6).fill('otp__cell is-filled'));
  });

  it.each([
    ['a whole code into the first cell', 0, '123456', '1,2,3,4,5,6', 5, ['123456']],
    ['a code with spaces and dashes', 0, ' 12-34 56 ', '1,2,3,4,5,6', 5, ['123456']],
    ['a longer code stops at the last cell', 0, '12345678', '1,2,3,4,5,6', 5, ['123456']],
    ['from the third cell on', 2, '987', ',,9,8,7,', 5, null],
    ['a short code moves the focus after it', 0, '12', '1,2,,,,', 2, null],
    ['text without digits changes nothing', 0, 'code', ',,,,,', 0, null],
  ])('paste: %s', (_name, at, text, want, focus, complete) => {
    const done = otp();
    paste(at, text);
    expect([values(), focused()]).toEqual([want, focus]);
    expect(done.mock.calls).toEqual(complete ? [complete] : []);
  });

  it('an autofilled code (several characters at once) fills every cell', () => {
    const done = otp();
    type(0, '654321');
    expect(values()).toBe('6,5,4,3,2,1');
    expect(done.mock.calls).toEqual([['654321']]);
  });

  it('a digit typed into the last cell of a full row replaces it and completes again', () => {
    const done = otp();
    paste(0, '123456');
    type(5, '9');
    expect(values()).toBe('1,2,3,4,5,9');
    expect(done.mock.calls).toEqual([['123456'], ['123459']]);
  });

  it('a digit typed beside another one counts alone; a letter leaves the cell as it was', () => {
    otp();
    type(0, '4');
    type(0, '47', '7');
    expect(values()).toBe('7,,,,,');
    type(1, 'x', 'x');
    expect(values()).toBe('7,,,,,');
  });

  it('backspace in an empty cell empties the one before and goes there; arrows move within the row', () => {
    otp();
    paste(0, '123');
    expect(focused()).toBe(3);
    fireEvent.keyDown(cells()[3], { key: 'Backspace' });
    expect([values(), focused()]).toEqual(['1,2,,,,', 2]);
    type(2, '');
    expect([values(), focused()]).toEqual(['1,2,,,,', 2]);
    fireEvent.keyDown(cells()[2], { key: 'ArrowLeft' });
    expect(focused()).toBe(1);
    fireEvent.keyDown(cells()[1], { key: 'ArrowRight' });
    expect(focused()).toBe(2);
    cells()[0].focus();
    fireEvent.keyDown(cells()[0], { key: 'ArrowLeft' });
    fireEvent.keyDown(cells()[0], { key: 'Backspace' });
    expect([values(), focused()]).toEqual(['1,2,,,,', 0]);
    cells()[5].focus();
    fireEvent.keyDown(cells()[5], { key: 'ArrowRight' });
    expect(focused()).toBe(5);
  });

  it('marks the row invalid and takes every cell out of use when asked, the focus kept and nothing typed or pasted taken', () => {
    const onComplete = otp({ invalid: true, disabled: true });
    expect(document.querySelector('.otp').className).toBe('otp is-invalid');
    expect(cells().map((c) => [c.readOnly, c.getAttribute('aria-disabled')])).toEqual(Array(6).fill([true, 'true']));
    expect(focused()).toBe(0);
    type(0, '7', '7');
    paste(0, '123456');
    expect([cells().map((c) => c.value).join(''), focused()]).toEqual(['', 0]);
    expect(onComplete).not.toHaveBeenCalled();
  });
});

const OPTIONS = [
  { value: '', label: 'Выбирать в игре' },
  { value: 'Бран', label: 'Бран', hint: '87 ур.' },
  { value: 'Берта', label: 'Берта' },
  { value: 'Вейла', label: 'Вейла' },
  { value: 'Тень', label: 'Тень', text: 'shadow' },
];

function dropdown(props = {}) {
  const onChange = vi.fn();
  const view = render(<Dropdown value="Берта" options={OPTIONS} placeholder="Выберите" label="Персонаж" onChange={onChange} {...props} />);
  return { onChange, view };
}
const button = () => document.querySelector('.dropdown__button');
const key = (k, extra = {}) => fireEvent.keyDown(button(), { key: k, ...extra });
const list = () => document.querySelector('.dropdown__list');
const active = () => [...document.querySelectorAll('.dropdown__option')].findIndex((o) => o.classList.contains('dropdown__option--active'));

describe('list picker', () => {
  it('shows the chosen option, or the placeholder when none matches, and opens on it or on the first', () => {
    dropdown();
    expect(button().textContent).toBe('Берта');
    expect([button().getAttribute('role'), button().getAttribute('aria-expanded'), button().getAttribute('aria-label')]).toEqual(['combobox', 'false', 'Персонаж']);
    fireEvent.click(button());
    expect(active()).toBe(2);
    expect(button().getAttribute('aria-activedescendant')).toBe(list().children[2].id);
    expect(button().getAttribute('aria-controls')).toBe(list().id);
    expect([...list().children].map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'false', 'true', 'false', 'false']);
    cleanup();
    dropdown({ value: 'Нет такого' });
    expect(button().textContent).toBe('Выберите');
    key('ArrowDown');
    expect(active()).toBe(0);
  });

  it.each([
    ['ArrowDown moves down', ['ArrowDown'], 3],
    ['ArrowDown stops at the last', ['ArrowDown', 'ArrowDown', 'ArrowDown'], 4],
    ['ArrowUp moves up', ['ArrowUp'], 1],
    ['ArrowUp stops at the first', ['ArrowUp', 'ArrowUp', 'ArrowUp'], 0],
    ['Home', ['Home'], 0],
    ['End', ['End'], 4],
  ])('open list: %s', (_name, keys, want) => {
    dropdown();
    key('Enter');
    keys.forEach((k) => key(k));
    expect(active()).toBe(want);
  });

  it.each([
    ['Enter', 'Enter'],
    ['Space', ' '],
  ])('%s opens a closed list and chooses the active option of an open one', (_name, k) => {
    const { onChange } = dropdown();
    key(k);
    expect(list()).not.toBeNull();
    key('ArrowDown');
    key(k);
    expect(list()).toBeNull();
    expect(onChange.mock.calls).toEqual([['Вейла']]);
  });

  it('Home and End do nothing on a closed list; the arrows open it', () => {
    dropdown();
    key('Home');
    key('End');
    expect(list()).toBeNull();
    key('ArrowUp');
    expect(active()).toBe(2);
  });

  it('Escape closes only the list; a second Escape goes on to the dialog around it', () => {
    const outer = vi.fn();
    function Around() {
      useEscape(outer);
      return <Dropdown value="" options={OPTIONS} placeholder="" label="" onChange={() => {}} />;
    }
    render(<Around />);
    key('Enter');
    key('Escape');
    expect([list(), outer.mock.calls.length]).toEqual([null, 0]);
    key('Escape');
    expect(outer.mock.calls.length).toBe(1);
  });

  it('Tab closes the list and lets the focus move on', () => {
    dropdown();
    key('Enter');
    expect(fireEvent.keyDown(button(), { key: 'Tab' })).toBe(true);
    expect(list()).toBeNull();
  });

  it('the pointer makes an option active, a click chooses it, a press outside closes the list', () => {
    const { onChange } = dropdown();
    fireEvent.click(button());
    const option = list().children[3];
    fireEvent.mouseEnter(option);
    expect(active()).toBe(3);
    expect(fireEvent.mouseDown(option)).toBe(false);
    fireEvent.click(option);
    expect(onChange.mock.calls).toEqual([['Вейла']]);
    fireEvent.click(button());
    fireEvent.mouseDown(document.body);
    expect(list()).toBeNull();
  });

  it('type-ahead: letters within 700 ms search together, a pause starts over; a closed list chooses at once', () => {
    vi.useFakeTimers();
    const { onChange } = dropdown();
    key('Enter');
    key('Б');
    expect(active()).toBe(1);
    vi.advanceTimersByTime(TYPE_AHEAD_MS);
    key('е');
    expect(active()).toBe(2);
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    key('в');
    expect(active()).toBe(0);
    key('е');
    expect(active()).toBe(3);
    key('я');
    expect(active()).toBe(3);
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    key('s');
    expect(active()).toBe(4);
    key('Escape');
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    key('в', { ctrlKey: true });
    expect(onChange).not.toHaveBeenCalled();
    key('Т');
    expect(onChange).not.toHaveBeenCalled();
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    key('S');
    expect([list(), onChange.mock.calls]).toEqual([null, [['Тень']]]);
  });

  it('keeps the active option in sight, 6 px inside the list', () => {
    dropdown();
    key('Enter');
    const el = list();
    const items = [...el.children];
    items.forEach((item, i) => {
      Object.defineProperty(item, 'offsetTop', { value: 5 + i * 40, configurable: true });
      Object.defineProperty(item, 'offsetHeight', { value: 40, configurable: true });
    });
    Object.defineProperty(el, 'clientHeight', { value: 100, configurable: true });
    act(() => key('End'));
    expect(el.scrollTop).toBe(5 + 4 * 40 + 40 - 100 + 6);
    act(() => key('Home'));
    expect(el.scrollTop).toBe(5 - 6);
  });
});
