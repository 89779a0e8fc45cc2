// The server's rule for a web password, checked before sending so the form
// can say what is wrong at once (the server checks again and its message
// is shown when it refuses): at least 10 bytes of UTF-8, at least one ASCII
// letter and one ASCII digit.

export type PasswordProblem = "short" | "mix" | null;

export function passwordProblem(p: string): PasswordProblem {
  if (new TextEncoder().encode(p).length < 10) return "short";
  if (!/[A-Za-z]/.test(p) || !/[0-9]/.test(p)) return "mix";
  return null;
}
