import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';

// Closes a pop-up menu on a mouse press outside `ref`, listening only while it is open. The
// listener is armed in the same commit that draws the menu (a layout effect runs before the
// browser paints), so no press can fall between the menu appearing and the listener being there.
export function useOutsidePress(open, ref, close) {
  useLayoutEffect(() => {
    if (!open) return undefined;
    const onPress = (e) => {
      if (ref.current && !ref.current.contains(e.target)) close();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);
}

// Calls `fn` with the event on Escape anywhere in the page while `active` holds. A widget that
// handles Escape itself stops the key on its own element, before it reaches the document. Armed
// in the commit that draws the dialog, like the outside press, so an Escape right after it shows
// is not lost.
export function useEscape(fn, active = true) {
  const latest = useRef(fn);
  latest.current = fn;
  useLayoutEffect(() => {
    if (!active) return undefined;
    const onKey = (e) => {
      if (e.key === 'Escape') latest.current(e);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [active]);
}

// A mouse-press handler for a dialog's backdrop: only a press on the backdrop itself counts.
export const onBackdrop = (fn) => (e) => {
  if (e.target === e.currentTarget) fn();
};

// A box whose text may be longer than it shows scrolls inside itself. While it does, it takes
// the keyboard's focus, so that the keys can scroll it, and reads as a note named by its text;
// a box that shows its whole text stays out of the Tab order.
export function useScrollFocus(text) {
  const ref = useRef(null);
  const id = useId();
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const mark = () => {
      if (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1) {
        if (!el.id) el.id = id;
        el.tabIndex = 0;
        el.setAttribute('role', 'note');
        el.setAttribute('aria-labelledby', el.id);
      } else {
        for (const name of ['tabindex', 'role', 'aria-labelledby']) el.removeAttribute(name);
      }
    };
    mark();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(mark);
    observer.observe(el);
    return () => observer.disconnect();
  }, [text]);
  return ref;
}

// The keyboard and focus of a button that opens a menu (role "menu", items "menuitem") or a list
// (role "listbox", items "option"). Enter, Space or ArrowDown on the button opens it with the
// focus on `initial(items)` (the first item unless given), ArrowUp on its last item; inside, the
// arrows move round the items and Home and End go to the ends. Escape closes it and gives the
// focus back to the button (unless `ownEscape` is false: then the Escape goes on to the page),
// as a choice made through `choose` does; Tab closes it and moves on from the button. It closes
// when the focus moves outside `box`, and on a mouse press outside it.
export function useMenuButton({ items = '[role="menuitem"]', initial = (list) => list[0], ownEscape = true } = {}) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  const button = useRef(null);
  const list = useRef(null);
  // Where the focus goes once the open menu is drawn: 'initial', 'last' or nowhere (a mouse
  // press that opened it leaves the focus on the button).
  const land = useRef(null);
  useOutsidePress(open, box, () => setOpen(false));
  const all = () => (list.current ? [...list.current.querySelectorAll(items)] : []);
  const focusAt = (where) => {
    const found = all();
    (where === 'last' ? found.at(-1) : initial(found))?.focus();
  };
  useLayoutEffect(() => {
    if (open && land.current) focusAt(land.current);
    land.current = null;
  }, [open]);

  const show = (where) => {
    if (open) {
      if (where) focusAt(where);
      return;
    }
    land.current = where;
    setOpen(true);
  };
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onFocusOut = (e) => {
    // A focus that goes nowhere (a press on a control that takes none) is the outside press's.
    if (e.relatedTarget instanceof Node && box.current && !box.current.contains(e.relatedTarget)) setOpen(false);
  };
  const buttonProps = {
    ref: button,
    'aria-expanded': open ? 'true' : 'false',
    // A click from the keyboard (Enter, Space) carries no pointer detail.
    onClick: (e) => (open ? setOpen(false) : show(e.detail === 0 ? 'initial' : null)),
    onKeyDown: (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        show(e.key === 'ArrowUp' ? 'last' : 'initial');
      } else if (e.key === 'Escape' && open && ownEscape) {
        e.stopPropagation();
        setOpen(false);
      }
    },
  };
  const listProps = {
    ref: list,
    onKeyDown: (e) => {
      const found = all();
      const at = found.indexOf(document.activeElement);
      let to = -1;
      if (e.key === 'ArrowDown') to = (at + 1) % found.length;
      else if (e.key === 'ArrowUp') to = (at - 1 + found.length) % found.length;
      else if (e.key === 'Home') to = 0;
      else if (e.key === 'End') to = found.length - 1;
      else if (e.key === 'Escape') {
        if (!ownEscape) return;
        e.stopPropagation();
        close();
      } else if (e.key === 'Tab') {
        // Tab goes on from the button, as though the menu were not there: the focus is on the
        // button before the menu (and the item with it) goes.
        button.current?.focus();
        setOpen(false);
      }
      if (to < 0 || !found[to]) return;
      e.preventDefault();
      found[to].focus();
    },
  };
  const choose = (fn) => () => {
    close();
    fn();
  };
  return { open, setOpen, box, onFocusOut, buttonProps, listProps, choose };
}
