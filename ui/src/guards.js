// Page-wide guards for an application window: no context menu, and none of the browser's reload,
// print, find or caret-browsing keys. Key values are compared as reported, so only lower-case
// letters count with Ctrl.
const BLOCKED_KEYS = new Set(['F3', 'F5', 'F7']);
const BLOCKED_CTRL_KEYS = new Set(['r', 'p', 'f', 'g']);

export function isBlockedKey(e) {
  return BLOCKED_KEYS.has(e.key) || (e.ctrlKey && BLOCKED_CTRL_KEYS.has(e.key));
}

export function installGuards(target = window) {
  target.addEventListener('contextmenu', (e) => e.preventDefault());
  target.addEventListener('keydown', (e) => {
    if (isBlockedKey(e)) e.preventDefault();
  });
}
