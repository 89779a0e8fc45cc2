// A uPlot chart (canvas; no eval, so the page's script policy holds) that
// follows its container's width.

import { useEffect, useRef } from "preact/hooks";
import uPlot, { type AlignedData, type Options } from "uplot";
import "uplot/dist/uPlot.min.css";

export function Chart({ data, options, height = 220, label }: { data: AlignedData; options: Omit<Options, "width" | "height">; height?: number; label: string }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const p = new uPlot({ ...options, width: Math.max(200, el.clientWidth), height } as Options, data, el);
    plot.current = p;
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => p.setSize({ width: Math.max(200, el.clientWidth), height })) : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      p.destroy();
      plot.current = null;
    };
    // The options are built by the caller on each render; the chart is made
    // again when the data changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data, height]);
  return <div class="chart" ref={box} role="img" aria-label={label} />;
}

export const barsPath = uPlot.paths.bars ? uPlot.paths.bars({ size: [0.6, 60] }) : undefined;
