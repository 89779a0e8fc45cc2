// A message carried to the next page: an action that ends by going to
// another page (a source created) says what happened there, once.

import { signal } from "./signal";

export interface Flash {
  text: string;
  // Details shown under the message (paths left out, ...).
  detail?: string;
}

export const flash = signal<Flash | null>(null);

// The carried message, taken so that it shows only on the page it was
// carried to.
export function takeFlash(): Flash | null {
  const f = flash.get();
  flash.set(null);
  return f;
}
