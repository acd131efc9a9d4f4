// A folder path as text that wraps after its separators: a line may break after any "/" or "\",
// and inside a name only when that name alone is longer than the line.
import { Fragment } from 'preact';

export function PathText({ path }) {
  const parts = String(path).split(/(?<=[/\\])/);
  return parts.map((part, i) => (
    <Fragment key={i}>
      {part}
      {i < parts.length - 1 && <wbr />}
    </Fragment>
  ));
}
