// Small form widgets of the settings dialog: a single-choice list, an on/off switch, a labelled
// row and a quality slider.
import { Icon } from './icons.jsx';
import { useEscape, useMenuButton } from './menus.js';

export const QUALITY_WORDS = ['quality.off', 'quality.low', 'quality.medium', 'quality.high', 'quality.max'];

// The quality word of a slider value: its place among the five words, halves rounding up; none
// for a value outside the slider's range.
export function levelWord(value, max) {
  if (max === 0) return 'quality.high';
  return QUALITY_WORDS[Math.round((value / max) * 4)] ?? '';
}

// `options`: {value, label}. The label of the chosen option, or of the first one standing in for
// a value that none has; only an option with that very value carries the tick. `label` names the
// button (with the value it shows) and its list. The keys are a list box's: the arrows move
// through the options, a choice gives the focus back to the button; Escape closes the list and
// goes on to the page (in the settings it closes the dialog as well).
export function SelectMenu({ value, options, label, onChange }) {
  const menu = useMenuButton({
    items: '[role="option"]',
    initial: (list) => list.find((el) => el.getAttribute('aria-selected') === 'true') ?? list[0],
    ownEscape: false,
  });
  useEscape(() => menu.setOpen(false), menu.open);
  const chosen = options.find((o) => o.value === value) ?? options[0];
  const shown = chosen ? chosen.label : '';
  return (
    <div class={'select2' + (menu.open ? ' select2--open' : '')} ref={menu.box} onFocusOut={menu.onFocusOut}>
      <button type="button" class="select2__button" aria-haspopup="listbox" aria-label={label ? label + ': ' + shown : undefined} {...menu.buttonProps}>
        <span>{shown}</span>
        <Icon name="chevronDown" size={16} />
      </button>
      {menu.open && (
        <div class="select2__list" role="listbox" aria-label={label} {...menu.listProps}>
          {options.map((o) => {
            const on = o.value === value;
            return (
              <button
                type="button"
                role="option"
                tabIndex={-1}
                aria-selected={on ? 'true' : 'false'}
                key={o.value}
                class={'select2__item' + (on ? ' select2__item--on' : '')}
                onClick={menu.choose(() => onChange(o.value))}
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

// `text`, when given, is what the slider's value reads as (a word rather than its number).
export function Slider({ value, max, label, text, onChange }) {
  return (
    <input
      type="range"
      class="slider"
      min="0"
      max={max}
      step="1"
      value={value}
      aria-label={label}
      aria-valuetext={text || undefined}
      onInput={(e) => onChange(Number(e.currentTarget.value))}
    />
  );
}

export function LevelSlider({ label, value, max, t, onChange, master = false }) {
  const word = levelWord(value, max) && t(levelWord(value, max));
  return (
    <div class={'level' + (master ? ' level--master' : '')}>
      <span class="level__label">{label}</span>
      <Slider value={value} max={max} label={label} text={word} onChange={onChange} />
      <span class="level__value">{word}</span>
    </div>
  );
}
