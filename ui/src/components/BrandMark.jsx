import mark from '../assets/mark.png';

export function BrandMark({ size = 30 }) {
  return <img class="brand-mark" src={mark} alt="" aria-hidden="true" draggable={false} style={{ height: size + 'px' }} />;
}
