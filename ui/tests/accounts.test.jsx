import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { account, bridge, client, settle, texts } from './bridge.js';
import { classNameKey, CHARACTER_CLASSES, ClassIcon } from '../src/components/classes.jsx';
import { AccountsCard, reorderIds, toggleSelection } from '../src/screens/Accounts.jsx';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');

afterEach(() => {
  cleanup();
  bridge.reset();
});

function card(props = {}) {
  const handlers = { onSelect: vi.fn(), onAdd: vi.fn(), onEdit: vi.fn(), onDelete: vi.fn(), onStop: vi.fn(), onReorder: vi.fn() };
  render(
    <AccountsCard accounts={[]} selected={[]} running={[]} tiles={[]} registerUrl="" t={ru} {...handlers} {...props} />,
  );
  return handlers;
}
const row = (id) => document.querySelector(`.account[data-account="${id}"]`);
const cell = (id) => row(id).querySelector('.account__who');
const tools = (id) => [...row(id).querySelectorAll('.account__tools button')].map((b) => b.getAttribute('data-tip'));

describe('account rows', () => {
  const list = [
    account('a', { nick: 'Инейра', class: 'mage' }),
    account('b', { nick: 'Бастион', signedIn: false }),
    account('c'),
    account('d', { nick: 'Тень', class: 'assassin' }),
    account('e', { nick: 'Без класса' }),
  ];
  it.each([
    ['signed in with nick and class', 'a', 'Инейра', 'Маг', ['Изменить', 'Удалить']],
    ['signed out, whatever the nick', 'b', 'нужен вход', null, ['Изменить', 'Удалить']],
    ['signed in without nick', 'c', 'не выбран', null, ['Изменить', 'Удалить']],
    ['in game: only the stop button', 'd', 'в игре', null, ['Закрыть клиент — Тень']],
    ['a nick without class has no emblem', 'e', 'Без класса', null, ['Изменить', 'Удалить']],
  ])('%s', (_name, id, who, classTip, buttons) => {
    card({ accounts: list, running: [client(70, 'd')], selected: ['a'] });
    expect(cell(id).textContent).toBe(who);
    // The row is named by its login and what its character cell says.
    expect(row(id).getAttribute('aria-label')).toBe(id + ', ' + who);
    expect(cell(id).getAttribute('data-tip')).toBe(id);
    expect(cell(id).querySelector('.account__class')?.getAttribute('data-tip') ?? null).toBe(classTip);
    expect(tools(id)).toEqual(buttons);
  });

  it('marks the selected and the playing rows and heads the list with its size', () => {
    card({ accounts: list, running: [client(70, 'd')], selected: ['a', 'c'] });
    expect([...document.querySelectorAll('.account')].map((el) => el.className)).toEqual([
      'account account--on', 'account', 'account account--on', 'account account--playing', 'account',
    ]);
    expect(texts('.accounts__head span')).toEqual(['Игровые аккаунты', '5']);
    expect(texts('.accounts__cols span')).toEqual(['Логин', 'Персонаж', '']);
  });

  it('stops the client of a row in game with that client, without selecting the row', () => {
    const h = card({ accounts: list, running: [client(70, 'd')] });
    fireEvent.click(row('d').querySelector('.account__stop'));
    expect(h.onStop).toHaveBeenCalledWith(client(70, 'd'));
    expect(h.onSelect).not.toHaveBeenCalled();
  });

  it('edits and deletes without selecting; a double click edits, also a row in game', () => {
    const h = card({ accounts: list, running: [client(70, 'd')] });
    fireEvent.click(row('a').querySelector('.account__edit'));
    fireEvent.click(row('a').querySelector('.account__delete'));
    fireEvent.dblClick(row('d'));
    expect(h.onEdit.mock.calls.map(([a]) => a.id)).toEqual(['a', 'd']);
    expect(h.onDelete.mock.calls.map(([a]) => a.id)).toEqual(['a']);
    expect(h.onSelect).not.toHaveBeenCalled();
  });
});

describe('selection', () => {
  const list = [account('a'), account('b'), account('c')];
  it.each([
    ['a plain click selects the row alone', ['a', 'b'], 'c', {}, ['c']],
    ['Ctrl appends', ['a'], 'c', { ctrlKey: true }, ['a', 'c']],
    ['Ctrl removes', ['a', 'c'], 'a', { ctrlKey: true }, ['c']],
    ['Ctrl on the only selected row leaves nothing', ['a'], 'a', { ctrlKey: true }, []],
    ['Shift toggles like Ctrl', ['c'], 'a', { shiftKey: true }, ['c', 'a']],
    ['Meta toggles like Ctrl', ['c'], 'b', { metaKey: true }, ['c', 'b']],
  ])('%s', (_name, selected, id, keys, want) => {
    const h = card({ accounts: list, selected });
    fireEvent.click(row(id), keys);
    expect(h.onSelect).toHaveBeenCalledWith(want);
  });

  it.each(['Enter', ' '])('%j on a focused row selects it alone', (key) => {
    const h = card({ accounts: list, selected: ['a', 'b'] });
    fireEvent.keyDown(row('c'), { key });
    fireEvent.keyDown(row('c').querySelector('.account__edit'), { key });
    expect(h.onSelect.mock.calls).toEqual([[['c']]]);
  });

  it.each([
    [['a', 'b'], 'Выбрано: 2'],
    [['a'], 'Ctrl + клик или Ctrl + Пробел — выбрать несколько аккаунтов, Alt + ↑↓ — порядок'],
    [[], 'Ctrl + клик или Ctrl + Пробел — выбрать несколько аккаунтов, Alt + ↑↓ — порядок'],
  ])('hint with %j selected', (selected, hint) => {
    card({ accounts: list, selected });
    expect(document.querySelector('.accounts__hint').textContent).toBe(hint);
    expect(document.querySelector('.accounts__hint .icon--bulb') !== null).toBe(selected.length < 2);
    // The hint shows whole and has no tooltip, which would cover the rows above it.
    expect(document.querySelector('.accounts__hint').closest('[data-tip]')).toBeNull();
  });

  it('gives no hint for a single account', () => {
    card({ accounts: [account('a')] });
    expect(document.querySelector('.accounts__hint')).toBeNull();
  });

  it.each([
    [['a', 'b'], 'b', ['a']],
    [['a'], 'b', ['a', 'b']],
    [['a', 'b', 'a'], 'a', ['b']],
  ])('toggleSelection(%j, %j)', (selected, id, want) => expect(toggleSelection(selected, id)).toEqual(want));
});

describe('drag and drop order', () => {
  const list = [account('A'), account('B'), account('C')];
  const drag = (from, to) => {
    fireEvent.dragStart(row(from));
    fireEvent.dragOver(row(to));
    fireEvent.drop(row(to));
  };
  it.each([
    ['A onto C', 'A', 'C', ['B', 'A', 'C']],
    ['C onto A', 'C', 'A', ['C', 'A', 'B']],
    ['B onto C', 'B', 'C', ['A', 'B', 'C']],
  ])('%s', (_name, from, to, order) => {
    const h = card({ accounts: list });
    drag(from, to);
    expect(h.onReorder).toHaveBeenCalledWith(order);
  });

  it('sends nothing for a drop onto the dragged row or without a drag', () => {
    const h = card({ accounts: list });
    drag('B', 'B');
    fireEvent.drop(row('A'));
    expect(h.onReorder).not.toHaveBeenCalled();
  });

  it('marks the dragged row and the drop target while dragging, and clears both at the end', () => {
    card({ accounts: list });
    fireEvent.dragStart(row('A'));
    fireEvent.dragOver(row('C'));
    expect(row('A').classList.contains('account--dragging')).toBe(true);
    expect(row('C').classList.contains('account--drop')).toBe(true);
    fireEvent.dragLeave(row('C'));
    expect(row('C').classList.contains('account--drop')).toBe(false);
    fireEvent.dragEnd(row('A'));
    expect(document.querySelector('.account--dragging, .account--drop')).toBeNull();
  });

  it.each([
    [['A', 'B', 'C'], 'A', 'Z', ['B', 'C', 'A']],
    [['A', 'B'], 'B', 'A', ['B', 'A']],
  ])('reorderIds(%j, %j, %j)', (ids, dragged, target, want) => expect(reorderIds(ids, dragged, target)).toEqual(want));
});

// The list from the keyboard alone, as a player walks it: a card whose selection and order
// follow its own calls, as the root's do.
describe('keyboard', () => {
  const four = ['A', 'B', 'C', 'D'].map((id) => account(id, { nick: id.toLowerCase() + '-nick' }));
  function Live({ start, log }) {
    const [accounts, setAccounts] = useState(four);
    const [selected, setSelected] = useState(start);
    // As the root's: the promise of the answer, which is the new list.
    const move = (ids) => {
      log.reorder.push(ids);
      const list = ids.map((id) => four.find((a) => a.id === id));
      setAccounts(list);
      return Promise.resolve(list);
    };
    return (
      <AccountsCard accounts={accounts} selected={selected} running={[]} tiles={[]} registerUrl="" t={ru}
        onSelect={setSelected} onAdd={() => {}} onEdit={log.edit} onDelete={() => {}} onStop={() => {}} onReorder={move} />
    );
  }
  const press = (keys) => {
    for (const chord of keys) {
      const parts = chord.split('+');
      const key = parts.pop() || '+';
      const mods = { shiftKey: parts.includes('Shift'), ctrlKey: parts.includes('Ctrl'), altKey: parts.includes('Alt'), metaKey: parts.includes('Meta') };
      const code = key === 'ф' ? { code: 'KeyA' } : {};
      fireEvent.keyDown(document.activeElement, { key: key === 'Space' ? ' ' : key, ...code, ...mods });
    }
  };
  const walk = (start, from, keys) => {
    const log = { reorder: [], edit: vi.fn() };
    render(<Live start={start} log={log} />);
    row(from).focus();
    press(keys);
    const on = [...document.querySelectorAll('.account')].filter((el) => el.getAttribute('aria-selected') === 'true').length;
    return { log, on, focus: document.activeElement.closest('[data-account]')?.dataset.account ?? document.activeElement.className };
  };
  const picked = () => [...document.querySelectorAll('.account--on')].map((el) => el.dataset.account);

  it.each([
    ['the arrows move the focus, not the selection', ['A'], 'A', ['ArrowDown', 'ArrowDown', 'ArrowUp'], ['A'], 'B'],
    ['Home and End go to the ends', ['A'], 'B', ['End'], ['A'], 'D'],
    ['Shift+Down extends from the focused row', ['A'], 'A', ['Shift+ArrowDown', 'Shift+ArrowDown'], ['A', 'B', 'C'], 'C'],
    ['Shift+Up takes back what Shift+Down added', ['A'], 'A', ['Shift+ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowUp'], ['A', 'B'], 'B'],
    ['upwards, the launch order is the order gone over', [], 'D', ['Shift+ArrowUp', 'Shift+ArrowUp'], ['D', 'C', 'B'], 'B'],
    ['Shift+End from the focused row', ['B'], 'B', ['Shift+End'], ['B', 'C', 'D'], 'D'],
    ['Ctrl+Space adds the focused row to the others', ['A'], 'A', ['ArrowDown', 'ArrowDown', 'Ctrl+Space'], ['A', 'C'], 'C'],
    ['Ctrl+Space again takes it out', ['A'], 'A', ['ArrowDown', 'Ctrl+Space', 'Ctrl+Space'], ['A'], 'B'],
    ['Meta+Space toggles as Ctrl does', ['A'], 'A', ['ArrowDown', 'Meta+Space'], ['A', 'B'], 'B'],
    ['Shift extends from a row Ctrl+Space added, keeping the earlier ones', ['A'], 'A', ['ArrowDown', 'ArrowDown', 'Ctrl+Space', 'Shift+ArrowDown'], ['A', 'C', 'D'], 'D'],
    ['Shift+Space selects from the row picked last to the focused one', ['B'], 'B', ['End', 'Shift+Space'], ['B', 'C', 'D'], 'D'],
    ['Ctrl+A selects every row', ['B'], 'C', ['Ctrl+a'], ['A', 'B', 'C', 'D'], 'C'],
    ['Ctrl+A in a Cyrillic layout too', ['B'], 'C', ['Ctrl+ф'], ['A', 'B', 'C', 'D'], 'C'],
    ['Enter selects the focused row alone, and Shift extends from it', ['A', 'B'], 'C', ['Enter', 'Shift+ArrowUp'], ['C', 'B'], 'B'],
  ])('%s', (_name, start, from, keys, want, focus) => {
    const { on } = walk(start, from, keys);
    expect(on).toBe(want.length);
    expect(picked().sort()).toEqual([...want].sort());
    // The order of the selection is the launch order: the hint counts it, the root sends it.
    expect(document.activeElement.closest('[data-account]').dataset.account).toBe(focus);
  });

  it('keeps the order in which Shift went over the rows', () => {
    const seen = [];
    const log = { reorder: [], edit: vi.fn() };
    function Spy() {
      const [selected, setSelected] = useState([]);
      return (
        <AccountsCard accounts={four} selected={selected} running={[]} tiles={[]} registerUrl="" t={ru}
          onSelect={(ids) => { seen.push(ids); setSelected(ids); }} onAdd={() => {}} onEdit={log.edit} onDelete={() => {}} onStop={() => {}} onReorder={() => {}} />
      );
    }
    render(<Spy />);
    row('C').focus();
    press(['Shift+ArrowUp', 'Shift+ArrowUp', 'Ctrl+a']);
    expect(seen).toEqual([['C', 'B'], ['C', 'B', 'A'], ['A', 'B', 'C', 'D']]);
  });

  it('Alt+arrows move the focused row a place, keep the focus on it and say where it is', async () => {
    const { log } = walk(['A'], 'B', ['Alt+ArrowDown']);
    expect(log.reorder).toEqual([['A', 'C', 'B', 'D']]);
    expect(document.activeElement).toBe(row('B'));
    expect(document.querySelector('.accounts__said').textContent).toBe('b-nick: место 3 из 4');
    // Presses that come together are each carried out, in order: a move waits for the answer to
    // the one before and starts from the order it gave.
    press(['Alt+ArrowUp', 'Alt+ArrowUp', 'Alt+ArrowUp']);
    expect(log.reorder).toHaveLength(1);
    for (let i = 0; i < 4; i += 1) await settle();
    expect(log.reorder).toEqual([['A', 'C', 'B', 'D'], ['A', 'B', 'C', 'D'], ['B', 'A', 'C', 'D']]);
    expect(document.activeElement).toBe(row('B'));
    expect(document.querySelector('.accounts__said').textContent).toBe('b-nick: место 1 из 4');
    expect(picked()).toEqual(['A']);
  });

  it.each([
    ['refused', () => Promise.resolve(null)],
    ['rejected', () => Promise.reject(new Error('x'))],
  ])('drops the moves waiting behind one that is %s', async (_name, answer) => {
    const sent = [];
    render(
      <AccountsCard accounts={four} selected={[]} running={[]} tiles={[]} registerUrl="" t={ru}
        onSelect={() => {}} onAdd={() => {}} onEdit={() => {}} onDelete={() => {}} onStop={() => {}}
        onReorder={(ids) => (sent.push(ids), answer())} />,
    );
    row('A').focus();
    press(['Alt+ArrowDown', 'Alt+ArrowDown']);
    for (let i = 0; i < 4; i += 1) await settle();
    expect(sent).toEqual([['B', 'A', 'C', 'D']]);
    // The next press starts afresh from the list on screen.
    press(['Alt+ArrowDown']);
    expect(sent.at(-1)).toEqual(['B', 'A', 'C', 'D']);
  });

  it('is a grid with one row in the tab order; Right and Left go through a row\'s buttons and back', () => {
    const { log } = walk(['C'], 'C', []);
    const grid = document.querySelector('[role="grid"]');
    expect([grid.getAttribute('aria-multiselectable'), grid.getAttribute('aria-label')]).toEqual(['true', 'Игровые аккаунты']);
    // Its column heads are its own, the list of rows under them.
    expect([...grid.querySelectorAll('[role="columnheader"]')].map((el) => el.textContent || el.getAttribute('aria-label'))).toEqual(['Логин', 'Персонаж', 'Действия']);
    expect(grid.querySelector('.accounts__list').contains(row('A'))).toBe(true);
    expect([...document.querySelectorAll('.account')].map((el) => [el.getAttribute('role'), el.tabIndex, el.querySelectorAll('[role="gridcell"]').length])).toEqual([
      ['row', -1, 3], ['row', -1, 3], ['row', 0, 3], ['row', -1, 3],
    ]);
    expect([...document.querySelectorAll('.account button')].every((b) => b.tabIndex === -1)).toBe(true);
    press(['ArrowUp']);
    expect([row('B').tabIndex, row('C').tabIndex]).toEqual([0, -1]);
    press(['ArrowRight']);
    expect(document.activeElement).toBe(row('B').querySelector('.account__edit'));
    press(['ArrowRight', 'ArrowRight']);
    expect(document.activeElement).toBe(row('B').querySelector('.account__delete'));
    press(['ArrowLeft', 'Enter']);
    // Enter on a button presses it (the browser's own click); the row's keys leave it alone.
    expect(document.activeElement).toBe(row('B').querySelector('.account__edit'));
    press(['ArrowLeft']);
    expect(document.activeElement).toBe(row('B'));
    press(['ArrowRight', 'ArrowDown']);
    expect(document.activeElement).toBe(row('C'));
    expect(log.edit).not.toHaveBeenCalled();
    expect(picked()).toEqual(['C']);
  });
});

// The element with the focus goes: the focus goes on to the next sensible one, never the body.
describe('focus when its element goes', () => {
  const list = [account('A'), account('B'), account('C')];
  const props = { selected: [], running: [], tiles: [], registerUrl: '', t: ru, onSelect() {}, onAdd() {}, onEdit() {}, onDelete() {}, onStop() {}, onReorder() {} };
  it.each([
    ['a deleted row: the row now in its place', { accounts: list }, 'B', '.account__delete', { accounts: [list[0], list[2]] }, 'C'],
    ['the last row deleted: the one before', { accounts: list }, 'C', '.account__delete', { accounts: list.slice(0, 2) }, 'B'],
    ['the only row deleted: Add', { accounts: [list[0]] }, 'A', '.account__delete', { accounts: [] }, 'btn btn--primary btn--sm'],
    ['a stop button once the client ended: its row', { accounts: list, running: [client(7, 'B')] }, 'B', '.account__stop', { running: [] }, 'B'],
  ])('%s', (_name, before, id, button, after, want) => {
    const view = render(<AccountsCard {...props} {...before} />);
    row(id).querySelector(button).focus();
    view.rerender(<AccountsCard {...props} {...before} {...after} />);
    const at = document.activeElement;
    expect(at.closest('[data-account]')?.dataset.account ?? at.className).toBe(want);
  });

  it('leaves a focus that moved elsewhere where it is', () => {
    const view = render(
      <>
        <button type="button" id="away" />
        <AccountsCard {...props} accounts={list} />
      </>,
    );
    row('B').querySelector('.account__delete').focus();
    document.getElementById('away').focus();
    view.rerender(
      <>
        <button type="button" id="away" />
        <AccountsCard {...props} accounts={[list[0], list[2]]} />
      </>,
    );
    expect(document.activeElement.id).toBe('away');
  });
});

describe('the empty list and the links', () => {
  it.each([
    ['with a registration address', 'https://reg/', ['Добавить', 'Создать аккаунт']],
    ['without one', '', ['Добавить']],
  ])('empty %s', async (_name, registerUrl, buttons) => {
    bridge.handlers = { open_external: () => null };
    const h = card({ registerUrl });
    expect(texts('.accounts__empty b')).toEqual(['Пока ни одного аккаунта']);
    expect(document.querySelector('.accounts__empty .icon--userPlus')).not.toBeNull();
    expect(document.querySelector('.accounts__cols')).toBeNull();
    expect(texts('.accounts__empty-buttons button')).toEqual(buttons);
    fireEvent.click(document.querySelector('.accounts__empty-buttons .btn--primary'));
    expect(h.onAdd).toHaveBeenCalledTimes(1);
    document.querySelector('.accounts__create')?.click();
    await settle();
    expect(bridge.sent('open_external')).toEqual(registerUrl ? [{ url: registerUrl }] : []);
  });

  it('offers add and create under a list, with their tooltips', () => {
    const h = card({ accounts: [account('a')], registerUrl: 'https://reg/', t: en });
    const add = document.querySelector('.accounts__add');
    expect(add.getAttribute('data-tip')).toBe('Sign in once, then launch with a single click');
    expect(document.querySelector('.accounts__create.btn--block').getAttribute('data-tip')).toBe('Register in the account area on the website');
    fireEvent.click(add);
    expect(h.onAdd).toHaveBeenCalledTimes(1);
  });

  it('shows the quick tiles under the card', () => {
    card({ tiles: [{ title: 'Shop', text: '', image: '', icon: 'coins', tone: '', url: '' }] });
    expect(document.querySelector('.accounts + .tiles .quick__title').textContent).toBe('Shop');
  });
});

describe('character classes', () => {
  it('has the eight classes with their names in both languages', () => {
    expect(CHARACTER_CLASSES.map((c) => [c.id, ru(c.key), en(c.key)])).toEqual([
      ['warrior', 'Воин', 'Warrior'], ['mage', 'Маг', 'Mage'], ['archer', 'Лучник', 'Archer'], ['cleric', 'Жрец', 'Cleric'],
      ['werebeast', 'Оборотень', 'Werebeast'], ['druid', 'Друид', 'Druid'], ['shaman', 'Шаман', 'Shaman'], ['assassin', 'Убийца', 'Assassin'],
    ]);
    expect(CHARACTER_CLASSES.every((c) => c.icon.startsWith('data:image/png;base64,'))).toBe(true);
  });

  it.each([
    ['druid', 'class.druid'],
    ['', 'dialog.classNone'],
    ['dragon', 'dialog.classNone'],
  ])('classNameKey(%j)', (id, key) => expect(classNameKey(id)).toBe(key));

  it('draws an emblem only for a known class, 18 px unless told', () => {
    const { container, rerender } = render(<ClassIcon id="cleric" />);
    expect(container.querySelector('img').getAttribute('width')).toBe('18');
    rerender(<ClassIcon id="dragon" size={19} />);
    expect(container.innerHTML).toBe('');
  });
});
