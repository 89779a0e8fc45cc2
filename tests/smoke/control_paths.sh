#!/usr/bin/env bash
# The control paths of the data API on the real server program: a fresh
# data folder, a free port pair (HTTPS on P, the local plain listener on
# P-1), then by curl on the plain listener: a repository, a source, a
# backup run, its snapshot, a restore compared with the source folder, a
# WebDAV session over the snapshot, refused requests, and a WebDAV read
# after the repository lost its blobs.
#
# Usage: control_paths.sh <tarnel-server binary>
set -u

SERVER=${1:?usage: control_paths.sh <tarnel-server binary>}
source "$(dirname "${BASH_SOURCE[0]}")/server.sh" curl jq diff

# --- the fixture ------------------------------------------------------------
R=$D/repo
S=$D/src
# A local repository is made in a folder that exists.
mkdir -p "$R" "$S/docs/deep/er" "$S/Ünïcode"
printf 'alpha\n' >"$S/a.txt"
printf 'deep file\n' >"$S/docs/deep/er/d.txt"
printf 'grüße\n' >"$S/Ünïcode/c.txt"
head -c 300000 /dev/urandom >"$S/docs/blob.bin"

# 1. repository
r=$(call -X POST -H 'Content-Type: application/json' -d "{\"path\":\"$R\",\"encrypt\":false}" "$U/repositories")
expect_code 201 "create repository" "$r"

# 2. source
r=$(call -X POST -H 'Content-Type: application/json' \
  -d "$(jq -nc --arg p "$S" --arg r "$R" '{name:"smoke",path:$p,repo_paths:[$r],schedule:"manual",enabled:true}')" \
  "$U/sources")
expect_code 201 "create source" "$r"
N=$(body_of "$r" | jq -r '(.source.id // .id) // empty')
[ -n "$N" ] || fail "no source id in $(body_of "$r")"

# 3. backup run and its end
r=$(call -X POST -H 'Content-Type: application/json' -d "{\"source_id\":$N}" "$U/backup/run")
expect_code 202 "backup run" "$r"
SID=$(body_of "$r" | jq -r '.session_id // empty')
[ -n "$SID" ] || fail "no session id in $(body_of "$r")"
backup_done() {
  local p s
  p=$(curl -s "$U/backup/progress?source_id=$N")
  [ "$(jq -r 'if . == null then "null" else .phase end' <<<"$p")" = complete ] && return 0
  if [ "$p" = null ]; then
    s=$(curl -s "$U/sessions/$SID")
    [ "$(jq -r '.status' <<<"$s")" = completed ] && return 0
  fi
  return 1
}
wait_for 120 backup_done || fail "the backup did not complete: $(curl -s "$U/backup/progress?source_id=$N")"

# 4. one snapshot
r=$(call "$U/snapshots?source_id=$N")
expect_code 200 "list snapshots" "$r"
[ "$(body_of "$r" | jq '.items | length')" = 1 ] || fail "want one snapshot: $(body_of "$r")"
T=$(body_of "$r" | jq -r '.items[0].timestamp')

# 5. restore into a new folder, compared with the source
DEST=$D/restored
r=$(call -X POST -H 'Content-Type: application/json' \
  -d "$(jq -nc --argjson n "$N" --argjson t "$T" --arg d "$DEST" '{source_id:$n,snapshot_time:$t,dest_path:$d,mode:"snapshot"}')" \
  "$U/restore")
expect_code 202 "restore" "$r"
TASK=$(body_of "$r" | jq -r '.task_id // empty')
[ -n "$TASK" ] || fail "no task id in $(body_of "$r")"
restore_done() {
  local s
  s=$(curl -s "$U/restore/$TASK" | jq -r '.status')
  [ "$s" = completed ] || [ "$s" = failed ]
}
wait_for 120 restore_done || fail "the restore did not end: $(curl -s "$U/restore/$TASK")"
[ "$(curl -s "$U/restore/$TASK" | jq -r '.status')" = completed ] || fail "restore: $(curl -s "$U/restore/$TASK")"
diff -r "$S" "$DEST" >"$D/diff.txt" || fail "restored tree differs: $(head -n 20 "$D/diff.txt")"

# 6. WebDAV over the snapshot
r=$(call -X POST -H 'Content-Type: application/json' -d "{\"source_id\":$N,\"snapshot_time\":$T}" "$U/webdav/session")
expect_code 200 "webdav session" "$r"
WID=$(body_of "$r" | jq -r '.session_id // empty')
WURL=$(body_of "$r" | jq -r '.url // empty')
[ -n "$WID" ] || fail "no WebDAV session id: $(body_of "$r")"
case "$WURL" in
  http://*) ;;
  *) fail "WebDAV url $WURL: the plain listener was asked, want http://" ;;
esac
W=$B/webdav/$WID
r=$(call -X PROPFIND -H 'Depth: 1' "$W/")
expect_code 207 "PROPFIND Depth 1" "$r"
for name in a.txt docs '%C3%9Cn%C3%AFcode'; do
  grep -q "$name" <<<"$(body_of "$r")" || fail "PROPFIND names no $name: $(body_of "$r" | head -c 2000)"
done
curl -s -o "$D/got.bin" -w '%{http_code}' "$W/docs/blob.bin" | grep -qx 200 || fail "WebDAV GET of docs/blob.bin"
cmp -s "$D/got.bin" "$S/docs/blob.bin" || fail "WebDAV GET differs from the file"
r=$(curl -s -o /dev/null -w '%{http_code}' -H 'Range: bytes=0-0' "$W/a.txt")
[ "$r" = 206 ] || fail "Range bytes=0-0: status $r, want 206"
r=$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary x "$W/new.txt")
[ "$r" = 403 ] || fail "WebDAV PUT: status $r, want 403"

# 7. refusals
r=$(curl -s -o /dev/null -w '%{http_code}' "$U/backup/cancel")
[ "$r" = 405 ] || fail "GET backup/cancel: status $r, want 405"
r=$(call -X POST -H 'Content-Type: application/json' -d "$(jq -nc --arg r "$R" '{repo_path:$r,cloud_id:"../x"}')" \
  "$U/repo/delete-source-data")
expect_code 400 "delete-source-data with cloud_id ../x" "$r"
r=$(call -X POST -H 'Content-Type: application/json' \
  -d "{\"source_id\":$N,\"files\":[{\"rel_path\":\"/etc/x\",\"action\":\"add\",\"content\":\"eA==\"}]}" \
  "$U/staging/push")
expect_code 400 "staging push with rel_path /etc/x" "$r"

# 8. the repository loses its blobs: a WebDAV read of a file not read yet
rm -r "$R/qz" || fail "the repository has no qz folder"
r=$(curl -s -o /dev/null -w '%{http_code}' "$W/docs/deep/er/d.txt")
[ "$r" = 500 ] || fail "WebDAV GET without blobs: status $r, want 500"

echo "PASS: control paths"
