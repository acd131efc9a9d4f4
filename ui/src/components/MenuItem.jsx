// One item of a menu opened by a menu button (useMenuButton in menus.js): the arrows reach it, Tab
// does not; `active` marks the current choice.
export function MenuItem({ active = false, children, ...rest }) {
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      class={'menu__item' + (active ? ' menu__item--active' : '')}
      {...rest}
    >
      {children}
    </button>
  );
}
