import { describe, expect, it } from "vitest";
import { Backoff, FIRST_DELAY_MS, MAX_DELAY_MS } from "../src/lib/backoff";

describe("Backoff", () => {
  it("doubles from 5 s with every further 429, up to the 60 s window", () => {
    const b = new Backoff(() => 1000);
    const delays = Array.from({ length: 7 }, () => b.noteRateLimited());
    expect(delays).toEqual([5000, 10000, 20000, 40000, 60000, 60000, 60000]);
    expect(delays[0]).toBe(FIRST_DELAY_MS);
    expect(Math.max(...delays)).toBe(MAX_DELAY_MS);
  });

  it("counts down with the clock and ends with a success", () => {
    let now = 0;
    const b = new Backoff(() => now);
    b.noteRateLimited();
    now = 3000;
    expect(b.remaining()).toBe(2000);
    now = 6000;
    expect(b.remaining()).toBe(0);
    b.noteRateLimited();
    expect(b.current().strikes).toBe(2);
    b.noteSuccess();
    expect(b.current()).toEqual({ until: 0, strikes: 0 });
    // After the success the next 429 starts again from 5 s.
    expect(b.noteRateLimited()).toBe(5000);
  });

  it("tells its listeners about changes only", () => {
    const b = new Backoff(() => 0);
    const seen: number[] = [];
    b.subscribe((s) => seen.push(s.strikes));
    b.noteSuccess(); // nothing to end
    b.noteRateLimited();
    b.noteSuccess();
    expect(seen).toEqual([1, 0]);
  });
});
