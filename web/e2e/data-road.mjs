// The steps of the main road that need the data routes (repositories,
// folder browser, sources, backup run, snapshots, files, restore). Each
// step is skipped, saying which route it waits for, while the server lacks
// that route.

import { it } from "node:test";

export function dataRoad(ctx) {
  const need = (t, ...names) => {
    const missing = names.filter((n) => !ctx.routes[n]);
    if (missing.length) {
      t.skip(`waits for the server's ${missing.join(", ")} route(s)`);
      return false;
    }
    return true;
  };

  it("adds an unencrypted local repository", async (t) => {
    if (!need(t, "repositories", "fsBrowse")) return;
    throw new Error("not written yet");
  });
  it("adds a folder source through the folder picker", async (t) => {
    if (!need(t, "sources", "fsBrowse")) return;
    throw new Error("not written yet");
  });
  it("runs a backup and sees it completed in the history", async (t) => {
    if (!need(t, "backupRun", "sessions")) return;
    throw new Error("not written yet");
  });
  it("browses the snapshot", async (t) => {
    if (!need(t, "snapshots", "files")) return;
    throw new Error("not written yet");
  });
  it("restores one file to a new folder with the same bytes", async (t) => {
    if (!need(t, "restore")) return;
    throw new Error("not written yet");
  });
}
