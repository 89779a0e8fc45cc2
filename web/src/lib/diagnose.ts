// Ordering and routing of the diagnosis's findings and repairs.

import type { Finding, RepairAction } from "../api/admin";

const SEVERITY_ORDER: Record<string, number> = { critical: 0, warning: 1, info: 2 };

// Findings most severe first; of one severity in the order the rules gave.
export function findingsBySeverity(hints: Finding[] | null | undefined): Finding[] {
  return (hints ?? [])
    .map((f, i) => ({ f, i }))
    .sort((a, b) => (SEVERITY_ORDER[a.f.severity] ?? 3) - (SEVERITY_ORDER[b.f.severity] ?? 3) || a.i - b.i)
    .map((x) => x.f);
}

// Where a repair that needs the user's own hand is done in this interface.
// An address the server suggests is followed only when it is a page of this
// interface (a path on this origin), never to another site.
export function userActionPage(a: RepairAction): string {
  const url = a.user_action_url ?? "";
  if (url.startsWith("/") && !url.startsWith("//") && !url.startsWith("/api/")) return url;
  if (a.type === "cloud_reauth") return "/storage";
  if (a.type === "trust_ca") return "/settings";
  return "/health";
}
