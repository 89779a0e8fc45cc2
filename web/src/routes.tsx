// Pages of the data routes (sources, repositories, snapshots, restore,
// sessions), matched after the dashboard and the settings.

import type { JSX } from "preact";
import type { Match } from "./lib/router";
import { NewSourcePage, SourceDetailPage, SourcesPage } from "./pages/Sources";
import { RepositoriesPage } from "./pages/Repositories";
import { SnapshotBrowserPage, SnapshotsPage } from "./pages/Snapshots";
import { RestorePage } from "./pages/Restore";
import { SessionPage, SessionsPage } from "./pages/Sessions";
import { StoragePage } from "./pages/Storage";
import { SyncsPage } from "./pages/Syncs";
import { HealthPage } from "./pages/Health";
import { NotificationsPage } from "./pages/Notifications";
import { MaintenancePage } from "./pages/Maintenance";

export interface RouteDef {
  pattern: string;
  render: (m: Match) => JSX.Element;
}

const num = (v: string | null | undefined) => {
  const n = Number(v);
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
};

export const routes: RouteDef[] = [
  { pattern: "/sources", render: () => <SourcesPage /> },
  { pattern: "/sources/new", render: () => <NewSourcePage /> },
  { pattern: "/sources/:id", render: (m) => <SourceDetailPage key={m.params.id} id={num(m.params.id)} /> },
  { pattern: "/repositories", render: () => <RepositoriesPage /> },
  { pattern: "/snapshots", render: (m) => <SnapshotsPage sourceId={num(m.query.get("source"))} /> },
  {
    pattern: "/snapshots/:source/:time",
    render: (m) => (
      <SnapshotBrowserPage key={`${m.params.source}/${m.params.time}`} sourceId={num(m.params.source)} snapshot={num(m.params.time)} dir={m.query.get("dir") ?? ""} />
    ),
  },
  { pattern: "/restore", render: (m) => <RestorePage sourceId={num(m.query.get("source"))} snapshot={num(m.query.get("snapshot"))} /> },
  { pattern: "/sessions", render: () => <SessionsPage /> },
  { pattern: "/sessions/:id", render: (m) => <SessionPage key={m.params.id} id={m.params.id} /> },
  { pattern: "/storage", render: () => <StoragePage /> },
  { pattern: "/syncs", render: () => <SyncsPage /> },
  { pattern: "/health", render: () => <HealthPage /> },
  { pattern: "/notifications", render: () => <NotificationsPage /> },
  { pattern: "/maintenance", render: () => <MaintenancePage /> },
];
