// Line icons: a 24-unit drawing stroked in the text colour; filled social logos; round flags.

const LINE = {
  gear: (
    <>
      <circle cx="12" cy="12" r="3.2" />
      <path d="M12 2.8v2.4M12 18.8v2.4M4.2 7.5l2.1 1.2M17.7 15.3l2.1 1.2M4.2 16.5l2.1-1.2M17.7 8.7l2.1-1.2" />
      <circle cx="12" cy="12" r="7" />
    </>
  ),
  minus: <path d="M5 12h14" />,
  cross: <path d="M6 6l12 12M18 6L6 18" />,
  chevronDown: <path d="M6 9l6 6 6-6" />,
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  alert: (
    <>
      <path d="M12 3.5L2.8 19.5h18.4z" />
      <path d="M12 10v4.5M12 17.2v.1" />
    </>
  ),
  globe: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.6 2.5 3.9 5.5 3.9 9s-1.3 6.5-3.9 9c-2.6-2.5-3.9-5.5-3.9-9S9.4 5.5 12 3z" />
    </>
  ),
  shield: (
    <>
      <path d="M12 3l7.5 3v5.5c0 4.6-3.1 8.2-7.5 9.5-4.4-1.3-7.5-4.9-7.5-9.5V6z" />
      <path d="M8.8 12.2l2.2 2.2 4.3-4.4" />
    </>
  ),
  chevronLeft: <path d="M15 6l-6 6 6 6" />,
  chevronRight: <path d="M9 6l6 6-6 6" />,
  plus: <path d="M12 5v14M5 12h14" />,
  play: <path d="M8 5.5v13l10.5-6.5z" fill="currentColor" />,
  download: <path d="M12 4v11M7 10.5l5 5 5-5M5 19.5h14" />,
  refresh: <path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4.5v4h-4" />,
  power: <path d="M12 3.5v8M7.2 6.6a7.2 7.2 0 1 0 9.6 0" />,
  pencil: <path d="M4.5 19.5l1-4.5L15.8 4.7a2 2 0 0 1 2.8 0l.7.7a2 2 0 0 1 0 2.8L9 18.5zM13.5 7l3.5 3.5" />,
  external: <path d="M14 4.5h5.5V10M19.5 4.5L11 13M18 14v4.5a1 1 0 0 1-1 1H5.5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1H10" />,
  bulb: <path d="M9 17.5h6M10 20.5h4M12 3.5a5.8 5.8 0 0 0-3.5 10.4c.6.5 1 1.2 1 2v1.6h5v-1.6c0-.8.4-1.5 1-2A5.8 5.8 0 0 0 12 3.5z" />,
  userPlus: (
    <>
      <circle cx="10" cy="8" r="3.8" />
      <path d="M3 20c.6-3.6 3.4-5.8 7-5.8 1.6 0 3 .4 4.2 1.2M18.5 13v7M15 16.5h7" />
    </>
  ),
  coins: (
    <>
      <ellipse cx="12" cy="6.5" rx="6.5" ry="2.7" />
      <path d="M5.5 6.5v5c0 1.5 2.9 2.7 6.5 2.7s6.5-1.2 6.5-2.7v-5M5.5 11.5v5c0 1.5 2.9 2.7 6.5 2.7s6.5-1.2 6.5-2.7v-5" />
    </>
  ),
  star: <path d="M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.8l-5.2 2.8 1-5.8-4.3-4.1 5.9-.8z" />,
  ticket: (
    <>
      <path d="M3.5 7.5a1 1 0 0 1 1-1h15a1 1 0 0 1 1 1v2.6a2 2 0 0 0 0 3.8v2.6a1 1 0 0 1-1 1h-15a1 1 0 0 1-1-1v-2.6a2 2 0 0 0 0-3.8z" />
      <path d="M14.5 7v1.6M14.5 11.2v1.6M14.5 15.4V17" />
    </>
  ),
  folder: <path d="M3.5 7a1.5 1.5 0 0 1 1.5-1.5h4l2 2h8a1.5 1.5 0 0 1 1.5 1.5v8a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 17z" />,
  user: (
    <>
      <circle cx="12" cy="8" r="3.8" />
      <path d="M4.5 20c.7-3.6 3.6-5.8 7.5-5.8s6.8 2.2 7.5 5.8" />
    </>
  ),
  lock: (
    <>
      <rect x="5" y="10.5" width="14" height="9.5" rx="2" />
      <path d="M8.5 10.5V8a3.5 3.5 0 0 1 7 0v2.5" />
    </>
  ),
  eye: (
    <>
      <path d="M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z" />
      <circle cx="12" cy="12" r="2.8" />
    </>
  ),
  eyeOff: <path d="M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12zM4 4l16 16" />,
  link: <path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" />,
};

// The picture of a quick tile by its icon name; other names have none.
export const TILE_ICONS = { coins: 'coins', star: 'star', vote: 'star', ticket: 'ticket', promo: 'ticket', link: 'link', referral: 'link' };

export function Icon({ name, size = 18 }) {
  return (
    <svg
      class={'icon icon--' + name}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.7"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {LINE[name]}
    </svg>
  );
}

// Filled logos with their own view boxes and hover colours.
export const SOCIAL_ICONS = {
  vk: {
    color: '#0077ff',
    box: '0 0 24 24',
    path: 'M3 6.5h3.4c.5 3 1.7 5.6 3.3 6.3V6.5h3.1v3.9c1.6-.2 3.1-2 3.8-3.9h3.1c-.6 2.4-2.4 4.4-3.7 5.2 1.3.7 3.4 2.5 4.2 5.6h-3.4c-.8-2-2.3-3.5-4-3.7v3.7h-.5C6.9 17.3 3.4 13.3 3 6.5z',
  },
  telegram: {
    color: '#2aabee',
    box: '0 0 24 24',
    path: 'M21.4 3.6L2.9 10.8c-1 .4-1 1.6.1 1.9l4.6 1.5 1.8 5.6c.3.8 1.3 1 1.9.4l2.6-2.4 4.6 3.4c.7.5 1.7.1 1.9-.8l3-15.2c.2-1-.8-1.9-1.9-1.6zM9.6 14.1l8.2-6.9-6.5 8.3-.3 2.9z',
  },
  discord: {
    color: '#5865f2',
    box: '0 0 24 24',
    path: 'M19 5.6A16 16 0 0 0 15.1 4.4l-.5 1a14.7 14.7 0 0 0-5.2 0l-.5-1A16 16 0 0 0 5 5.6C2.6 9.2 2 12.7 2.3 16.2a16 16 0 0 0 4.8 2.4l1-1.6c-.6-.2-1.1-.5-1.7-.8l.4-.3a11.4 11.4 0 0 0 10.4 0l.4.3c-.5.3-1.1.6-1.7.8l1 1.6a16 16 0 0 0 4.8-2.4c.4-4-.6-7.5-2.7-10.6zM9 14.1c-.9 0-1.7-.9-1.7-2s.7-2 1.7-2 1.7.9 1.7 2-.8 2-1.7 2zm6 0c-.9 0-1.7-.9-1.7-2s.7-2 1.7-2 1.7.9 1.7 2-.7 2-1.7 2z',
  },
  youtube: {
    color: '#ff3d3d',
    box: '0 0 24 24',
    path: 'M22 8.2c-.2-1.6-1-2.7-2.6-2.9C17.2 5 12 5 12 5s-5.2 0-7.4.3C3 5.5 2.2 6.6 2 8.2 1.8 9.5 1.8 12 1.8 12s0 2.5.2 3.8c.2 1.6 1 2.7 2.6 2.9 2.2.3 7.4.3 7.4.3s5.2 0 7.4-.3c1.6-.2 2.4-1.3 2.6-2.9.2-1.3.2-3.8.2-3.8s0-2.5-.2-3.8zM10 15.2V8.8l5.4 3.2z',
  },
};

// The name trimmed and lower-cased when it is one of the known networks, else "".
export function socialId(name) {
  const id = String(name).trim().toLowerCase();
  return Object.hasOwn(SOCIAL_ICONS, id) ? id : '';
}

// The picture is looked up by the name in lower case, not trimmed: an unknown name is a globe.
export function SocialIcon({ name, size = 19 }) {
  const key = String(name).toLowerCase();
  const logo = Object.hasOwn(SOCIAL_ICONS, key) ? SOCIAL_ICONS[key] : null;
  if (!logo) return <Icon name="globe" size={size} />;
  return (
    <svg class="icon icon--social" width={size} height={size} viewBox={logo.box} fill="currentColor" aria-hidden="true" focusable="false">
      <path d={logo.path} />
    </svg>
  );
}

export function Flag({ code, size = 17 }) {
  return (
    <svg class="flag" width={size} height={size} viewBox="0 0 20 20" aria-hidden="true" focusable="false">
      <defs>
        <clipPath id={'flag-' + code}>
          <circle cx="10" cy="10" r="9" />
        </clipPath>
      </defs>
      <g clip-path={`url(#flag-${code})`}>
        {code === 'ru' ? (
          <>
            <rect width="20" height="7" fill="#fff" />
            <rect y="7" width="20" height="6" fill="#1c57c9" />
            <rect y="13" width="20" height="7" fill="#d8282f" />
          </>
        ) : (
          <>
            <rect width="20" height="20" fill="#1f3a8a" />
            <path d="M0 0L20 20M20 0L0 20" stroke="#fff" stroke-width="4" />
            <path d="M0 0L20 20M20 0L0 20" stroke="#d8282f" stroke-width="1.6" />
            <path d="M10 0v20M0 10h20" stroke="#fff" stroke-width="6" />
            <path d="M10 0v20M0 10h20" stroke="#d8282f" stroke-width="3.2" />
          </>
        )}
      </g>
      <circle cx="10" cy="10" r="9" fill="none" stroke="rgba(255,255,255,.28)" stroke-width="1" />
    </svg>
  );
}
