// The page's own title bar: brand, link row, server status, language, socials and window buttons.
// Its free areas carry the shell's drag attribute so that pressing them moves the window.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { MenuItem } from './MenuItem.jsx';
import { useMenuButton } from './menus.js';
import logoAsset from '../assets/logo.png';
import { api, DRAG_ATTR } from '../api/binding.js';
import { formatCount, LANGUAGES, pickLocalized, playersText } from '../i18n/text.js';
import { Flag, Icon, SOCIAL_ICONS, socialId, SocialIcon } from './icons.jsx';

const DRAG = { [DRAG_ATTR]: 'true' };
const LINK_GAP = 2;
const MORE_ROOM = 78;

// How many links fit in the row: the largest k whose widths (plus the gap each, plus room for the
// "more" button when links are left out) fit the available width; 0 when not even one fits.
export function fitLinks(widths, available) {
  const n = widths.length;
  for (let k = n; k >= 1; k -= 1) {
    let needed = 0;
    for (let i = 0; i < k; i += 1) needed += widths[i] + LINK_GAP;
    if (n - k > 0) needed += MORE_ROOM;
    if (needed <= available) return k;
  }
  return 0;
}

const openLink = (url) => {
  // A refused address changes nothing on the page.
  api.openExternal(url).catch(() => {});
};

export function NavLinks({ links, t }) {
  const slot = useRef(null);
  const ruler = useRef(null);
  const [shown, setShown] = useState(links.length);
  const menu = useMenuButton();

  const fit = () => {
    if (!slot.current || !ruler.current) return;
    const widths = [...ruler.current.children].map((el) => el.offsetWidth);
    const style = getComputedStyle(slot.current);
    const inner = slot.current.clientWidth - parseFloat(style.paddingLeft || '0') - parseFloat(style.paddingRight || '0');
    setShown(fitLinks(widths, inner - 6));
  };

  useLayoutEffect(fit, [links, t.lang]);
  useEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !slot.current) return undefined;
    const observer = new ResizeObserver(() => fit());
    observer.observe(slot.current);
    return () => observer.disconnect();
  }, [links, t.lang]);

  const label = (link) => pickLocalized(link.label, t.lang);
  const hidden = links.slice(shown);
  return (
    <div class="nav-slot" ref={slot} {...DRAG}>
      <nav class="nav">
        <div class="nav__ruler" aria-hidden="true" ref={ruler}>
          {links.map((link, i) => (
            <span class="nav__link" key={i} dir="auto">
              {label(link)}
            </span>
          ))}
        </div>
        {links.slice(0, shown).map((link, i) => (
          <button type="button" class="nav__link" key={i} dir="auto" data-tip={link.url} onClick={() => openLink(link.url)}>
            {label(link)}
          </button>
        ))}
        {hidden.length > 0 && (
          <div class="nav__more" ref={menu.box} onFocusOut={menu.onFocusOut}>
            <button type="button" class="nav__link nav__link--more" aria-haspopup="menu" {...menu.buttonProps}>
              {t('nav.more')}
              <Icon name="chevronDown" size={13} />
            </button>
            {menu.open && (
              <div class="menu menu--left" role="menu" aria-label={t('nav.more')} {...menu.listProps}>
                {hidden.map((link, i) => (
                  <MenuItem key={i} dir="auto" data-tip={link.url} onClick={menu.choose(() => openLink(link.url))}>
                    {label(link)}
                  </MenuItem>
                ))}
              </div>
            )}
          </div>
        )}
      </nav>
    </div>
  );
}

// A group, so that its label is what a screen reader says of it; Escape takes its tooltip away
// until the pointer or the focus comes back.
export function StatusPill({ status, t }) {
  const on = Boolean(status && status.online);
  const players = status ? status.players : 0;
  const name = on ? t('common.serverOnline') : t('common.serverOffline');
  const [hushed, setHushed] = useState(false);
  return (
    <div
      class={'status-pill ' + (on ? 'status-pill--on' : 'status-pill--off') + (hushed ? ' status-pill--hushed' : '')}
      role="group"
      tabIndex={0}
      aria-label={on ? name + ': ' + playersText(t.lang, players) : name}
      onKeyDown={(e) => e.key === 'Escape' && setHushed(true)}
      onBlur={() => setHushed(false)}
      onMouseEnter={() => setHushed(false)}
    >
      <span class="status-pill__dot" />
      <span class="status-pill__count">{on ? formatCount(t.lang, players) : '—'}</span>
      <div class="gtip status-pill__tip" role="tooltip">
        <div class="gtip__name">{name}</div>
        {on && <div class="gtip__line">{playersText(t.lang, players) + ' ' + t('common.inGame')}</div>}
        {status && status.stale && <div class="gtip__line">{t('common.stale')}</div>}
      </div>
    </div>
  );
}

export function LanguageMenu({ lang, t, onLang }) {
  const menu = useMenuButton();
  const current = LANGUAGES.find((l) => l.code === lang) ?? LANGUAGES[0];
  return (
    <div class="lang" ref={menu.box} onFocusOut={menu.onFocusOut}>
      <button type="button" class="lang__button" aria-haspopup="menu" aria-label={t('nav.language') + ': ' + current.label} {...menu.buttonProps}>
        <Flag code={current.code} />
        <span class="lang__code">{current.label}</span>
        <Icon name="chevronDown" size={14} />
      </button>
      {menu.open && (
        <div class="menu" role="menu" aria-label={t('nav.language')} {...menu.listProps}>
          {LANGUAGES.map((l) => (
            <MenuItem key={l.code} active={l.code === lang} onClick={menu.choose(() => onLang(l.code))}>
              <Flag code={l.code} />
              <span>{l.label}</span>
            </MenuItem>
          ))}
        </div>
      )}
    </div>
  );
}

function SocialButton({ entry, t }) {
  const text = pickLocalized(entry.label, t.lang);
  const name = entry.icon !== '' && entry.icon != null ? entry.icon : text;
  const id = socialId(name);
  const style = { '--social': id ? SOCIAL_ICONS[id].color : 'var(--accent)' };
  return (
    <button
      type="button"
      class="icon-btn icon-btn--social"
      data-social={id || undefined}
      data-tip={text}
      aria-label={text}
      style={style}
      onClick={() => openLink(entry.url)}
    >
      <SocialIcon name={name} size={19} />
    </button>
  );
}

export function TitleBar({ wordmark, logo, links, socials, lang, status, t, onLang, onSettings }) {
  const quiet = (p) => p.catch(() => {});
  return (
    <header class="titlebar" {...DRAG}>
      <div class="brand" {...DRAG}>
        <img class="brand__logo" src={logo || logoAsset} alt={wordmark} draggable={false} {...DRAG} />
      </div>
      <NavLinks links={links} t={t} />
      <div class="titlebar__state">
        <StatusPill status={status} t={t} />
      </div>
      <div class="titlebar__tools">
        <LanguageMenu lang={lang} t={t} onLang={onLang} />
        {socials.length > 0 && <span class="divider" />}
        {socials.map((entry, i) => (
          <SocialButton entry={entry} t={t} key={i} />
        ))}
        <span class="divider" />
        <button type="button" class="icon-btn" data-tip={t('nav.settings')} aria-label={t('nav.settings')} onClick={onSettings}>
          <Icon name="gear" />
        </button>
        <button type="button" class="icon-btn" data-tip={t('nav.minimize')} aria-label={t('nav.minimize')} onClick={() => quiet(api.minimize())}>
          <Icon name="minus" />
        </button>
        <button
          type="button"
          class="icon-btn icon-btn--close"
          data-tip={t('nav.close')}
          aria-label={t('nav.close')}
          onClick={() => quiet(api.close())}
        >
          <Icon name="cross" />
        </button>
      </div>
    </header>
  );
}
