// Picks a folder on the server: drives and the home folder to start from,
// folders only, a new folder made in place.

import { useState } from "preact/hooks";
import { fsBrowse, fsMkdir } from "../api/data";
import { t } from "../i18n";
import { useLoad } from "../lib/hooks";
import { formatBytes } from "../lib/format";
import { joinServerPath, parentServerPath, serverCrumbs, validFolderName } from "../lib/paths";
import { Button, ErrorBox, Loading, Modal, useAction } from "./ui";
import { Icon } from "./icons";
import { ApiError } from "../api/client";

// Checks that the server can read a folder typed into a form before the
// form is sent: the create routes answer a folder that is missing or
// unreadable only with "Internal server error". Any other answer of the
// browser (a system folder it does not list, a refusal) leaves the
// decision to the create route itself.
export async function requireFolder(path: string): Promise<void> {
  try {
    await fsBrowse(path);
  } catch (e) {
    if (e instanceof ApiError && e.code === "browse_error") throw new Error(t("picker.missing", { path }));
  }
}

export function FolderPicker({ start, title, onPick, onClose }: { start?: string; title: string; onPick: (path: string) => void; onClose: () => void }) {
  const [path, setPath] = useState(start ?? "");
  const [showHidden, setShowHidden] = useState(false);
  const [newName, setNewName] = useState("");
  const listing = useLoad(() => fsBrowse(path), [path]);
  const mkdir = useAction(async () => {
    const target = joinServerPath(path, newName.trim());
    await fsMkdir(target);
    setNewName("");
    setPath(target);
  });
  const entries = (listing.data?.entries ?? []).filter((e) => e.is_dir && (showHidden || !e.hidden));
  return (
    <Modal title={title} onClose={onClose} wide>
      <div class="picker" data-testid="folder-picker">
        {path === "" ? (
          <>
            <ErrorBox error={listing.error} />
            {listing.loading && !listing.data && <Loading />}
            {listing.data && (
              <ul class="pick-list">
                {listing.data.home_dir && (
                  <li>
                    <button type="button" class="linkish" onClick={() => setPath(listing.data!.home_dir!)}>
                      <Icon name="folder" /> {t("picker.home")} <span class="muted">{listing.data.home_dir}</span>
                    </button>
                  </li>
                )}
                {(listing.data.drives ?? []).map((d) => (
                  <li key={d.path}>
                    <button type="button" class="linkish" onClick={() => setPath(d.path)}>
                      <Icon name="repositories" /> {d.name}
                      {d.total_bytes > 0 && <span class="muted"> {t("picker.free", { free: formatBytes(d.free_bytes), total: formatBytes(d.total_bytes) })}</span>}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        ) : (
          <>
            <div class="crumbs">
              <button type="button" onClick={() => setPath("")}>{t("picker.places")}</button>
              {serverCrumbs(path).map((c) => (
                <span key={c.path}>
                  <span class="muted">›</span>
                  <button type="button" onClick={() => setPath(c.path)}>{c.name}</button>
                </span>
              ))}
            </div>
            <div class="row">
              <Button icon="up" onClick={() => setPath(parentServerPath(path))} disabled={path === "/"}>
                {t("picker.up")}
              </Button>
              <label class="check">
                <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.currentTarget.checked)} />
                {t("picker.hidden")}
              </label>
            </div>
            <ErrorBox error={listing.error} />
            {listing.loading && !listing.data && <Loading />}
            {listing.data && !listing.error && (
              <ul class="pick-list" aria-label={path}>
                {entries.length === 0 && <li class="muted">{t("picker.empty")}</li>}
                {entries.map((e) => (
                  <li key={e.name}>
                    <button type="button" class="linkish" data-name={e.name} onClick={() => setPath(joinServerPath(path, e.name))}>
                      <Icon name="folder" /> {e.name}
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <form
              class="row"
              onSubmit={(e) => {
                e.preventDefault();
                if (validFolderName(newName)) void mkdir.run();
                else mkdir.setError(new Error(t("picker.badName")));
              }}
            >
              <input name="new_folder" placeholder={t("picker.newFolder")} value={newName} onInput={(e) => setNewName(e.currentTarget.value)} style={{ flex: 1 }} />
              <Button type="submit" icon="plus" busy={mkdir.busy}>
                {t("picker.create")}
              </Button>
            </form>
            <ErrorBox error={mkdir.error} />
          </>
        )}
        <div class="actions" style={{ justifyContent: "space-between" }}>
          <code class="break">{path || "–"}</code>
          <span class="actions">
            <Button onClick={onClose}>{t("common.cancel")}</Button>
            <Button kind="primary" disabled={path === ""} onClick={() => onPick(path)} data-testid="picker-choose">
              {t("picker.choose")}
            </Button>
          </span>
        </div>
      </div>
    </Modal>
  );
}

// A text field for a server folder with a button that opens the picker.
export function FolderField({ value, onChange, name, title }: { value: string; onChange: (v: string) => void; name: string; title: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="row" style={{ flexWrap: "nowrap", gap: ".5rem" }}>
      <input name={name} value={value} onInput={(e) => onChange(e.currentTarget.value)} placeholder="/" style={{ flex: 1 }} />
      <Button icon="folder" onClick={() => setOpen(true)} data-testid={`browse-${name}`}>
        {t("picker.browse")}
      </Button>
      {open && (
        <FolderPicker
          title={title}
          start={value.startsWith("/") ? value : ""}
          onClose={() => setOpen(false)}
          onPick={(p) => {
            onChange(p);
            setOpen(false);
          }}
        />
      )}
    </div>
  );
}
