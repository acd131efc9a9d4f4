import { useLayoutEffect } from 'preact/hooks';

// Closes a pop-up menu on a mouse press outside `ref`, listening only while it is open. The
// listener is armed in the same commit that draws the menu (a layout effect runs before the
// browser paints), so no press can fall between the menu appearing and the listener being there.
export function useOutsidePress(open, ref, close) {
  useLayoutEffect(() => {
    if (!open) return undefined;
    const on_press = (e) => {
      if (ref.current && !ref.current.contains(e.target)) close();
    };
    document.addEventListener('mousedown', on_press);
    return () => document.removeEventListener('mousedown', on_press);
  }, [open]);
}
