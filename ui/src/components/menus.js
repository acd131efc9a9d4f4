import { useLayoutEffect, useRef } from 'preact/hooks';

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
