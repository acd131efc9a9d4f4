// Two input widgets of the sign-in dialog: OtpInput, a row of one-digit cells for a confirmation
// code that reports itself as soon as the last digit is in, and Dropdown, a list picker driven by
// the pointer or the keyboard, with type-ahead.
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { useOutsidePress } from './menus.js';

export const TYPE_AHEAD_MS = 700;
const SCROLL_MARGIN = 6;

// An owner that wants fresh, empty cells mounts a new OtpInput (a new key). While `disabled`, the
// cells take nothing in and read as unavailable, but the one with the focus keeps it: a disabled
// input would drop it to the page's body while the code is checked.
export function OtpInput({ length = 6, invalid = false, disabled = false, label, onComplete }) {
  const [cells, setCells] = useState(() => Array(length).fill(''));
  const refs = useRef([]);
  const focus = (i) => refs.current[i]?.focus();
  // Before the cells are painted, so that no digit typed once they show goes elsewhere.
  useLayoutEffect(() => focus(0), []);

  // Writes the digits of `text` into the cells from `i` on; false when the text has none.
  const fill = (i, text) => {
    if (disabled) return true;
    const digits = text.replace(/[^0-9]/g, '');
    if (!digits) return false;
    const next = [...cells];
    let at = i;
    for (const d of digits.slice(0, length - i)) next[at++] = d;
    setCells(next);
    focus(Math.min(at, length - 1));
    if (next.every((c) => c)) onComplete(next.join(''));
    return true;
  };
  const set = (i, value) => setCells(cells.map((c, k) => (k === i ? value : c)));

  return (
    <div class={'otp' + (invalid ? ' is-invalid' : '')}>
      {cells.map((cell, i) => (
        <input
          key={i}
          ref={(el) => (refs.current[i] = el)}
          class={'otp__cell' + (cell ? ' is-filled' : '')}
          value={cell}
          inputMode="numeric"
          autoComplete={i ? 'off' : 'one-time-code'}
          maxLength={i ? 1 : length}
          readOnly={disabled}
          aria-disabled={disabled ? 'true' : undefined}
          aria-label={label(i + 1)}
          onFocus={(e) => e.currentTarget.select()}
          onInput={(e) => {
            const el = e.currentTarget;
            const value = el.value;
            if (disabled) el.value = cell;
            else if (!value) set(i, '');
            // Several characters at once are an autofilled code; else the one just typed counts.
            else if (!fill(i, value.length - cell.length > 1 ? value : e.data || value.slice(-1))) el.value = cell;
          }}
          onPaste={(e) => {
            e.preventDefault();
            fill(i, e.clipboardData?.getData('text') ?? '');
          }}
          onKeyDown={(e) => {
            let to = -1;
            if (e.key === 'Backspace' && !cell && i > 0 && !disabled) {
              set(i - 1, '');
              to = i - 1;
            } else if (e.key === 'ArrowLeft') to = i - 1;
            else if (e.key === 'ArrowRight') to = i + 1;
            if (to < 0 || to >= length) return;
            e.preventDefault();
            focus(to);
          }}
        />
      ))}
    </div>
  );
}

// `options`: {value, label, text?, hint?, icon?}. The owner keeps `value`; a choice only calls
// `onChange`. `buttonRef`, when given, is set to the button (the owner may give it the focus).
export function Dropdown({ value, options, onChange, placeholder, label, size = 'md', buttonRef }) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const typed = useRef({ text: '', at: 0 });
  const box = useRef(null);
  const list = useRef(null);
  const id = useId();
  useOutsidePress(open, box, () => setOpen(false));
  const index = options.findIndex((o) => o.value === value);
  const current = options[index];
  const last = options.length - 1;

  const show = () => {
    setActive(Math.max(index, 0));
    setOpen(true);
  };
  const choose = (i) => {
    setOpen(false);
    if (options[i]) onChange(options[i].value);
  };

  // Keeps the active option in sight, a few pixels inside the list's edges.
  useLayoutEffect(() => {
    const el = list.current;
    const item = el?.children[active];
    if (!item) return;
    if (item.offsetTop < el.scrollTop) el.scrollTop = item.offsetTop - SCROLL_MARGIN;
    else if (item.offsetTop + item.offsetHeight > el.scrollTop + el.clientHeight)
      el.scrollTop = item.offsetTop + item.offsetHeight - el.clientHeight + SCROLL_MARGIN;
  }, [open, active]);

  const onKey = (e) => {
    const { key } = e;
    let to = null;
    if (key === 'Tab') {
      setOpen(false);
      return;
    }
    if (key === 'Escape') {
      if (!open) return;
      e.stopPropagation();
      setOpen(false);
    } else if (key === 'ArrowDown' || key === 'ArrowUp') {
      if (open) to = Math.min(last, Math.max(0, active + (key === 'ArrowDown' ? 1 : -1)));
      else show();
    } else if (key === 'Home' || key === 'End') {
      if (!open) return;
      to = key === 'Home' ? 0 : last;
    } else if (key === 'Enter' || key === ' ') {
      if (open) choose(active);
      else show();
    } else if (key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const now = Date.now();
      const buffer = (now - typed.current.at > TYPE_AHEAD_MS ? '' : typed.current.text) + key.toLowerCase();
      typed.current = { text: buffer, at: now };
      const hit = options.findIndex((o) => String(o.text ?? o.label).toLowerCase().startsWith(buffer));
      if (hit >= 0) {
        if (open) to = hit;
        else choose(hit);
      }
    } else return;
    e.preventDefault();
    if (to !== null) setActive(to);
  };

  const face = (o) => (
    <>
      {o.icon}
      <span class="dropdown__label" dir="auto">{o.label}</span>
      {o.hint && <span class="dropdown__hint">{o.hint}</span>}
    </>
  );
  return (
    <div class={'dropdown dropdown--' + size + (open ? ' dropdown--open' : '')} ref={box}>
      <button
        type="button"
        class="dropdown__button"
        ref={buttonRef}
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open ? 'true' : 'false'}
        aria-controls={id}
        aria-activedescendant={open ? id + '-' + active : undefined}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKey}
      >
        {current ? face(current) : <span class="dropdown__placeholder">{placeholder}</span>}
        <Icon name="chevronDown" size={16} />
      </button>
      {open && (
        <div class="dropdown__list" role="listbox" aria-label={label} id={id} ref={list}>
          {options.map((o, i) => (
            <div
              key={i}
              id={id + '-' + i}
              role="option"
              aria-selected={i === index ? 'true' : 'false'}
              class={'dropdown__option' + (i === active ? ' dropdown__option--active' : '')}
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(i)}
            >
              {face(o)}
              {i === index && <Icon name="check" size={16} />}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
