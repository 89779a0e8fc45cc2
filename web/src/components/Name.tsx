// A file or folder name shown as it is (see lib/names.ts).

import { nameParts } from "../lib/names";

export function Name({ text }: { text: string }) {
  return (
    <span class="ws">
      {nameParts(text).map((p, i) =>
        p.escape ? (
          <span key={i} class="ws-mark" title={p.text}>
            {p.text}
          </span>
        ) : (
          p.text
        ),
      )}
    </span>
  );
}
