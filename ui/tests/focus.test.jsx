// The keyboard of open dialogs: where the focus goes when one opens, Tab and Shift+Tab going
// round inside the topmost one, focus that strays brought back, and the focus returned on close.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { ConfirmDialog } from '../src/components/ConfirmDialog.jsx';
import { Dialog } from '../src/components/Dialog.jsx';
import { cycle, useTabWrap } from '../src/components/focusTrap.js';
import { makeTranslator } from '../src/i18n/text.js';

const t = makeTranslator('en');
afterEach(cleanup);

describe('cycle', () => {
  it.each([
    ['forward', 3, 0, false, 1],
    ['forward from the last round to the first', 3, 2, false, 0],
    ['backward from the first round to the last', 3, 0, true, 2],
    ['backward', 3, 2, true, 1],
    ['from outside, forward: the first', 3, -1, false, 0],
    ['from outside, backward: the last', 3, -1, true, 2],
    ['one control stays', 1, 0, false, 0],
    ['no control: none', 0, -1, false, -1],
  ])('%s', (_, count, index, backwards, want) => {
    expect(cycle(count, index, backwards)).toBe(want);
  });
});

const active = () => document.activeElement;
const tab = (shiftKey = false) => fireEvent.keyDown(active() ?? document.body, { key: 'Tab', shiftKey });
const labels = (n, shiftKey) =>
  Array.from({ length: n }, () => {
    tab(shiftKey);
    return active().getAttribute('aria-label') ?? active().textContent;
  });

// The page behind a dialog: a button that opens it, and one the keys must never reach.
function Page({ dialog }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" aria-label="opener" onClick={() => setOpen(true)} />
      <button type="button" aria-label="behind" />
      {open && dialog(() => setOpen(false))}
    </>
  );
}
const form = (close) => (
  <Dialog title="Form" t={t} onClose={close} foot={<button type="button">Save</button>}>
    <input aria-label="field" />
    <button type="button" disabled>
      off
    </button>
    <div hidden>
      <button type="button">hidden</button>
    </div>
    <button type="button" tabIndex={-1}>
      out of order
    </button>
  </Dialog>
);

function open(dialog) {
  render(<Page dialog={dialog} />);
  const opener = document.querySelector('[aria-label="opener"]');
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe('a dialog holds the keyboard', () => {
  it('takes the focus to its first control, goes round its enabled, shown controls both ways, and gives it back on close', () => {
    const opener = open(form);
    expect(active().getAttribute('aria-label')).toBe('Close');
    expect(labels(3, false)).toEqual(['field', 'Save', 'Close']);
    expect(labels(3, true)).toEqual(['Save', 'field', 'Close']);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(document.querySelector('.dialog')).toBeNull();
    expect(active()).toBe(opener);
  });

  it('brings back focus that lands on the page behind', () => {
    open(form);
    document.querySelector('[aria-label="behind"]').focus();
    expect(document.querySelector('.dialog').contains(active())).toBe(true);
  });

  it('the confirmation gives its primary button the focus; a dialog over it holds the keys until it closes', () => {
    const opener = open((close) => (
      <>
        <ConfirmDialog title="Sure?" lines={['a']} confirmLabel="Yes" cancelLabel="No" t={t} onConfirm={() => {}} onClose={close} />
        <Dialog title="Over" class="over" t={t} onClose={() => {}} foot={<button type="button">Top</button>} />
      </>
    ));
    const over = document.querySelector('.over');
    expect(over.contains(active())).toBe(true);
    expect(labels(2, false)).toEqual(['Top', 'Close']);
    // The lower dialog's button, pressed by the pointer, cannot keep the keyboard.
    document.querySelector('.dialog .btn--primary').focus();
    expect(over.contains(active())).toBe(true);
    fireEvent.click(document.querySelector('.dialog .btn--ghost'));
    expect(document.querySelector('.dialog')).toBeNull();
    expect(active()).toBe(opener);
  });

  it('the confirmation alone: Yes holds the focus, so Enter confirms', () => {
    open((close) => <ConfirmDialog title="Sure?" lines={['a']} confirmLabel="Yes" cancelLabel="No" t={t} onConfirm={() => {}} onClose={close} />);
    expect(active().textContent).toBe('Yes');
    expect(labels(3, false)).toEqual(['Close', 'No', 'Yes']);
  });
});

describe('the focus never falls to the body', () => {
  it('a card that opened with nothing focused gives the focus to the page\'s main control on close', () => {
    function Start() {
      const [shown, setShown] = useState(true);
      return (
        <>
          <button type="button">first</button>
          <button type="button" data-focus-home="true">
            Play
          </button>
          {shown && <Dialog title="News" t={t} onClose={() => setShown(false)} />}
        </>
      );
    }
    document.body.focus();
    render(<Start />);
    expect(document.querySelector('.dialog').contains(active())).toBe(true);
    fireEvent.click(document.querySelector('.dialog__close'));
    expect(document.querySelector('.dialog')).toBeNull();
    expect(active().textContent).toBe('Play');
  });

  it('a control of an open dialog that goes with the focus leaves it on the dialog', async () => {
    function Going() {
      const [there, setThere] = useState(true);
      return (
        <Dialog title="Going" t={t} onClose={() => {}}>
          {there && (
            <button type="button" onClick={() => setThere(false)}>
              once
            </button>
          )}
        </Dialog>
      );
    }
    render(<Going />);
    const once = [...document.querySelectorAll('.dialog button')].find((b) => b.textContent === 'once');
    once.focus();
    fireEvent.click(once);
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(active()).toBe(document.querySelector('.dialog'));
  });

  it.each([
    ['Tab on the last control goes round to the first', 'c', false, 'a', true],
    ['Shift+Tab on the first goes round to the last', 'a', true, 'c', true],
    ['Tab in the middle is the browser\'s', 'b', false, 'b', false],
    ['Shift+Tab in the middle is the browser\'s', 'b', true, 'b', false],
  ])('with no dialog open, %s', (_name, from, shiftKey, want, taken) => {
    function Wrapped() {
      useTabWrap();
      return ['a', 'b', 'c'].map((name) => (
        <button type="button" key={name}>
          {name}
        </button>
      ));
    }
    render(<Wrapped />);
    [...document.querySelectorAll('button')].find((b) => b.textContent === from).focus();
    const press = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
    active().dispatchEvent(press);
    expect([active().textContent, press.defaultPrevented]).toEqual([want, taken]);
  });
});
