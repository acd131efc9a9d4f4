// What the server publishes in its content document: the news slider that fills the left of the
// stage, the quick tiles under the account list and the notice banner under the title bar. These
// views only show what they are given; a press on a link asks the shell to open it.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api/binding.js';
import { Icon, TILE_ICONS } from '../components/icons.jsx';
import { pickLocalized } from '../i18n/text.js';

export const MIN_SLIDE_MS = 2000;
const MAX_TILES = 4;
// A document may hold any number of slides: the row shows at most this many dots, a window that
// follows the current slide, and only the slides next to the current one have a layer.
export const MAX_DOTS = 9;

// The positions of the dots shown for `count` slides with `shown` current: all of them, or a
// window of MAX_DOTS around the current one, kept inside the list.
export function dotWindow(count, shown) {
  if (count <= MAX_DOTS) return Array.from({ length: count }, (_, i) => i);
  const first = Math.min(Math.max(0, shown - Math.floor(MAX_DOTS / 2)), count - MAX_DOTS);
  return Array.from({ length: MAX_DOTS }, (_, i) => first + i);
}

// The slides that get a layer: all of a short list; of a long one the current slide and its two
// neighbours, so a step either way still fades.
function layered(count, shown) {
  if (count <= MAX_DOTS) return Array.from({ length: count }, (_, i) => i);
  return [...new Set([(shown - 1 + count) % count, shown, (shown + 1) % count])].sort((a, b) => a - b);
}

// A picture address as a CSS background. Quotes and backslashes are escaped and line breaks
// dropped, so an address from the content document stays one url() value.
export function cssUrl(url) {
  return 'url("' + String(url).replace(/[\n\r\f]/g, '').replace(/["\\]/g, '\\$&') + '")';
}

const picture = (url) => (url ? { backgroundImage: cssUrl(url) } : undefined);

// A refused address changes nothing on the page.
const openLink = (url) => {
  api.openExternal(url).catch(() => {});
};

const byKeyboard = (el) => {
  try {
    return el.matches(':focus-visible');
  } catch {
    return true;
  }
};

// Whether the system asks for reduced motion, following the setting as it changes.
function useReducedMotion() {
  const query = () => (typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null);
  const [reduced, setReduced] = useState(() => query()?.matches === true);
  useEffect(() => {
    const media = query();
    if (!media) return undefined;
    const follow = () => setReduced(media.matches);
    follow();
    media.addEventListener('change', follow);
    return () => media.removeEventListener('change', follow);
  }, []);
  return reduced;
}

export function HeroSlider({ slides, intervalMs, paused = false, backdrop = '', t }) {
  const [index, setIndex] = useState(0);
  const [hovered, setHovered] = useState(false);
  // The keyboard's focus inside holds the slider as the pointer over it does, so that a control
  // being used never changes or goes under it. A focus that a press of the pointer gave (a
  // clicked arrow) holds it no longer than the pointer stays.
  const [focused, setFocused] = useState(false);
  // With reduced motion asked for, the slides change only by the arrows and the dots.
  const still = useReducedMotion();
  const count = slides.length;
  const shown = index < count ? index : 0;

  useEffect(() => {
    if (index >= count && index !== 0) setIndex(0);
  }, [count, index]);

  const step = (d) => {
    if (count > 0) setIndex((i) => ((i < count ? i : 0) + d + count) % count);
  };

  // A press on an arrow or a dot does not restart the period.
  useEffect(() => {
    if (count < 2 || paused || hovered || focused || still || !(intervalMs > 0)) return undefined;
    const timer = setInterval(() => step(1), Math.max(intervalMs, MIN_SLIDE_MS));
    return () => clearInterval(timer);
  }, [count, paused, hovered, focused, still, intervalMs]);

  const slide = count > 0 ? slides[shown] : null;
  const badge = slide ? pickLocalized(slide.badge, t.lang) || slide.date || '' : '';
  const text = slide ? pickLocalized(slide.text, t.lang) : '';
  return (
    <section
      class="hero"
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onFocusIn={(e) => setFocused(byKeyboard(e.target))}
      onFocusOut={(e) => !e.currentTarget.contains(e.relatedTarget) && setFocused(false)}
    >
      {count === 0 && backdrop !== '' && <div class="hero__slide hero__slide--on" style={picture(backdrop)} />}
      {layered(count, shown).map((i) => (
        <div class={'hero__slide' + (i === shown ? ' hero__slide--on' : '')} key={i} style={picture(slides[i].image)} />
      ))}
      <div class="hero__scrim" />
      {slide ? (
        <div class="hero__body">
          {badge !== '' && <span class="hero__badge" dir="auto">{badge}</span>}
          <h2 class="hero__title" dir="auto">{pickLocalized(slide.title, t.lang)}</h2>
          {text !== '' && <p class="hero__text" dir="auto">{text}</p>}
          {slide.url && (
            <button type="button" class="hero__more" onClick={() => openLink(slide.url)}>
              {t('hero.more')}
            </button>
          )}
          {count > 1 && (
            <div class="hero__nav">
              <button type="button" class="hero__arrow" aria-label={t('hero.prev')} onClick={() => step(-1)}>
                <Icon name="chevronLeft" size={17} />
              </button>
              <div class="hero__dots">
                {dotWindow(count, shown).map((i) => (
                  <button
                    type="button"
                    class={'hero__dot' + (i === shown ? ' hero__dot--on' : '')}
                    key={i}
                    aria-label={t('hero.slide', { n: i + 1 })}
                    onClick={() => setIndex(i)}
                  />
                ))}
              </div>
              <button type="button" class="hero__arrow" aria-label={t('hero.next')} onClick={() => step(1)}>
                <Icon name="chevronRight" size={17} />
              </button>
            </div>
          )}
        </div>
      ) : (
        <div class="hero__empty">
          <Icon name="globe" size={30} />
          <b>{t('hero.noNews')}</b>
          <span>{t('hero.noNewsHint')}</span>
        </div>
      )}
    </section>
  );
}

// A tile's text shows when it is a non-empty text or a language map, even one of empty texts.
const hasText = (value) => (typeof value === 'string' ? value !== '' : value !== null && typeof value === 'object' && !Array.isArray(value));

// The smallest size a quick tile's title or text is drawn at, in pixels.
export const TILE_TEXT_MIN_PX = 11;

// A tile's title and text break between words only, so a word wider than its line would be cut:
// each is drawn half a pixel smaller at a time until its widest word fits, down to
// TILE_TEXT_MIN_PX. A word that does not fit even then (a long run of letters with no space) is
// cut on a single line that ends in an ellipsis: both engines draw that ellipsis, while only one
// draws it at the end of a clamped line.
function fitTileTexts(root) {
  for (const el of root.querySelectorAll('.quick__title, .quick__text')) {
    el.style.fontSize = '';
    el.style.display = '';
    el.style.whiteSpace = '';
    let size = parseFloat(getComputedStyle(el).fontSize);
    while (el.scrollWidth > el.clientWidth && size > TILE_TEXT_MIN_PX) {
      size = Math.max(TILE_TEXT_MIN_PX, size - 0.5);
      el.style.fontSize = size + 'px';
    }
    if (el.scrollWidth > el.clientWidth) {
      el.style.display = 'block';
      el.style.whiteSpace = 'nowrap';
    }
  }
}

// The texts are fitted after every render (they or their language may have changed) and whenever
// the width of the tiles changes.
function useFittedTileTexts(root) {
  useLayoutEffect(() => {
    const box = root.current;
    if (!box) return undefined;
    fitTileTexts(box);
    if (typeof ResizeObserver === 'undefined') return undefined;
    let width = box.clientWidth;
    const watch = new ResizeObserver(() => {
      if (box.clientWidth === width) return;
      width = box.clientWidth;
      fitTileTexts(box);
    });
    watch.observe(box);
    return () => watch.disconnect();
  });
}

export function QuickTiles({ tiles, t }) {
  const root = useRef(null);
  useFittedTileTexts(root);
  if (tiles.length === 0) return null;
  // The tiles speak the page's language, so the engine hyphenates their words by its rules
  // (the document's own language stays as it is).
  return (
    <div class="tiles" ref={root} lang={t.lang}>
      {tiles.slice(0, MAX_TILES).map((tile, i) => {
        const press = () => tile.url && openLink(tile.url);
        const title = pickLocalized(tile.title, t.lang);
        if (!tile.icon) {
          return (
            <button type="button" class="tile" key={i} style={picture(tile.image)} onClick={press}>
              <span class="tile__label" dir="auto">{title}</span>
            </button>
          );
        }
        const drawn = Object.hasOwn(TILE_ICONS, tile.icon) ? TILE_ICONS[tile.icon] : '';
        return (
          <button type="button" class={'quick' + (tile.tone ? ' quick--' + tile.tone : '')} key={i} onClick={press}>
            <span class="quick__icon">{drawn && <Icon name={drawn} size={19} />}</span>
            <span class="quick__title" dir="auto">{title}</span>
            {hasText(tile.text) && <span class="quick__text" dir="auto">{pickLocalized(tile.text, t.lang)}</span>}
          </button>
        );
      })}
    </div>
  );
}

export function NoticeBanner({ text }) {
  return (
    <div class="banner banner--notice">
      <Icon name="alert" size={17} />
      <span class="banner__text" dir="auto">{text}</span>
    </div>
  );
}
