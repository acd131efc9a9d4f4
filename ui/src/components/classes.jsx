// The game's eight character classes: the ids that the account service's characters and the
// stored accounts carry, their names and their emblems (23 x 23 pictures held in the script).
import archer from '../assets/classes/archer.png?inline';
import assassin from '../assets/classes/assassin.png?inline';
import cleric from '../assets/classes/cleric.png?inline';
import druid from '../assets/classes/druid.png?inline';
import mage from '../assets/classes/mage.png?inline';
import shaman from '../assets/classes/shaman.png?inline';
import warrior from '../assets/classes/warrior.png?inline';
import werebeast from '../assets/classes/werebeast.png?inline';

export const CHARACTER_CLASSES = [
  { id: 'warrior', key: 'class.warrior', icon: warrior },
  { id: 'mage', key: 'class.mage', icon: mage },
  { id: 'archer', key: 'class.archer', icon: archer },
  { id: 'cleric', key: 'class.cleric', icon: cleric },
  { id: 'werebeast', key: 'class.werebeast', icon: werebeast },
  { id: 'druid', key: 'class.druid', icon: druid },
  { id: 'shaman', key: 'class.shaman', icon: shaman },
  { id: 'assassin', key: 'class.assassin', icon: assassin },
];

const findClass = (id) => CHARACTER_CLASSES.find((c) => c.id === id);

export function classNameKey(id) {
  return findClass(id)?.key ?? 'dialog.classNone';
}

export function ClassIcon({ id, size = 18 }) {
  const entry = findClass(id);
  if (!entry) return null;
  return <img class="class-icon" src={entry.icon} width={size} height={size} alt="" draggable={false} />;
}
