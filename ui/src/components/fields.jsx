// Small form widgets of the settings dialog: a single-choice list, an on/off switch, a labelled
// row and a quality slider.
import { useRef, useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { useEscape, useOutsidePress } from './menus.js';

export const QUALITY_WORDS = ['quality.off', 'quality.low', 'quality.medium', 'quality.high', 'quality.max'];

// The quality word of a slider value: its place among the five words, halves rounding up; none
// for a value outside the slider's range.
export function levelWord(value, max) {
  if (max === 0) return 'quality.high';
  return QUALITY_WORDS[Math.round((value / max) * 4)] ?? '';
}

// `options`: {value, label}. The label of the chosen option, or of the first one standing in for
// a value that none has; only an option with that very value carries the tick.
export function SelectMenu({ value, options, onChange }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  const close = () => setOpen(false);
  useOutsidePress(open, box, close);
  useEscape(close, open);
  const chosen = options.find((o) => o.value === value) ?? options[0];
  return (
    <div class={'select2' + (open ? ' select2--open' : '')} ref={box}>
      <button type="button" class="select2__button" aria-haspopup="listbox" aria-expanded={open ? 'true' : 'false'} onClick={() => setOpen(!open)}>
        <span>{chosen ? chosen.label : ''}</span>
        <Icon name="chevronDown" size={16} />
      </button>
      {open && (
        <div class="select2__list" role="listbox">
          {options.map((o) => {
            const on = o.value === value;
            return (
              <button
                type="button"
                role="option"
                aria-selected={on ? 'true' : 'false'}
                key={o.value}
                class={'select2__item' + (on ? ' select2__item--on' : '')}
                onClick={() => {
                  close();
                  onChange(o.value);
                }}
              >
                <span class="select2__tick">{on && <Icon name="check" size={15} />}</span>
                {o.label}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function Switch({ label, checked, onChange }) {
  return (
    <label class="switch">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span class="switch__track" />
      <span class="switch__text">{label}</span>
    </label>
  );
}

export function Field({ label, hint, children }) {
  return (
    <div class="field">
      <div class="field__label">{label}</div>
      {children}
      {hint && <div class="field__hint">{hint}</div>}
    </div>
  );
}

export function Slider({ value, max, label, onChange }) {
  return <input type="range" class="slider" min="0" max={max} step="1" value={value} aria-label={label} onInput={(e) => onChange(Number(e.currentTarget.value))} />;
}

export function LevelSlider({ label, value, max, t, onChange, master = false }) {
  const word = levelWord(value, max);
  return (
    <div class={'level' + (master ? ' level--master' : '')}>
      <span class="level__label">{label}</span>
      <Slider value={value} max={max} label={label} onChange={onChange} />
      <span class="level__value">{word && t(word)}</span>
    </div>
  );
}
