#!/usr/bin/env bash
# Maintenance and safety routes of the data API on the real server program:
# a fresh data folder, a free port pair (HTTPS on P, the local plain
# listener on P-1), one source backed up twice into a local repository R,
# then by curl on the plain listener: pins and their method rules, a
# retention policy that keeps a pinned snapshot, a dry-run collection that
# changes no blob, the safety presets, the ransomware lock, a background
# verification before and after a blob file is lost, paused repositories
# and pending syncs, and the oversight, patrol and cross-repository reads
# that answer whether or not their services run.
#
# Usage: maintenance.sh <tarnel-server binary>
set -u

SERVER=${1:?usage: maintenance.sh <tarnel-server binary>}
source "$(dirname "${BASH_SOURCE[0]}")/server.sh" curl jq

# POST of a JSON body.
post() { call -X POST -H 'Content-Type: application/json' -d "$2" "$U/$1"; }
# The listing of the blob files with their sizes.
blob_files() { find "$R/qz" -type f -printf '%P %s\n' | sort; }

# --- the fixture: one source, two snapshots ---------------------------------
R=$D/repo
S=$D/src
mkdir -p "$R" "$S/docs"
printf 'alpha\n' >"$S/a.txt"
head -c 200000 /dev/urandom >"$S/docs/blob.bin"

r=$(post repositories "{\"path\":\"$R\",\"encrypt\":false}")
expect_code 201 "create repository" "$r"
r=$(post sources "$(jq -nc --arg p "$S" --arg r "$R" '{name:"maint",path:$p,repo_paths:[$r],schedule:"manual",enabled:true}')")
expect_code 201 "create source" "$r"
N=$(body_of "$r" | jq -r '(.source.id // .id) // empty')
[ -n "$N" ] || fail "no source id in $(body_of "$r")"

backup() {
  local r sid
  r=$(post backup/run "{\"source_id\":$N}")
  expect_code 202 "backup run" "$r"
  sid=$(body_of "$r" | jq -r '.session_id // empty')
  [ -n "$sid" ] || fail "no session id in $(body_of "$r")"
  backup_done() {
    local p
    p=$(curl -s "$U/backup/progress?source_id=$N")
    [ "$(jq -r 'if . == null then "null" else .phase end' <<<"$p")" = complete ] && return 0
    [ "$p" = null ] && [ "$(curl -s "$U/sessions/$sid" | jq -r '.status')" = completed ]
  }
  wait_for 120 backup_done || fail "the backup did not complete: $(curl -s "$U/backup/progress?source_id=$N")"
}
backup
# A second run within 30 s is refused as too recent.
sleep 31
printf 'beta\n' >"$S/b.txt"
backup

snapshot_count() { curl -s "$U/snapshots?source_id=$N" | jq '.items | length'; }
[ "$(snapshot_count)" = 2 ] || fail "want two snapshots: $(curl -s "$U/snapshots?source_id=$N")"
# The list is newest first: T is the older snapshot.
T=$(curl -s "$U/snapshots?source_id=$N" | jq -r '.items[1].timestamp')

# 1. a pin, and the methods that may not change it
r=$(post pins/create "$(jq -nc --argjson n "$N" --arg r "$R" --argjson t "$T" '{source_id:$n,repo_path:$r,snapshot_time:$t,note:"keep"}')")
expect_code 201 "create pin" "$r"
r=$(call "$U/pins/delete?source_id=$N&repo_path=$R&snapshot_time=$T")
expect_code 405 "GET pins/delete" "$r"
r=$(call "$U/pins/create")
expect_code 405 "GET pins/create" "$r"
r=$(call "$U/pins?source_id=$N")
expect_code 200 "list pins" "$r"
[ "$(body_of "$r" | jq --argjson t "$T" '[.[] | select(.snapshot_time == $t)] | length')" = 1 ] ||
  fail "the pin is gone: $(body_of "$r")"

# 2. keep_last 1 keeps the newest and the pinned snapshot
APPLY="{\"source_id\":$N,\"policy\":\"custom\",\"custom\":\"{\\\"keep_last\\\":1}\"}"
r=$(post retention/apply "$APPLY")
expect_code 200 "retention apply" "$r"
[ "$(body_of "$r" | jq '.snapshots_removed')" = 0 ] || fail "apply removed snapshots: $(body_of "$r")"
[ "$(snapshot_count)" = 2 ] || fail "a snapshot went: $(curl -s "$U/snapshots?source_id=$N")"

# 3. a dry-run collection changes no blob file. The post-backup cooldown
# of the retention service refuses dry runs too, and the backup ran just
# now: force passes it (a dry run deletes nothing either way).
before=$(blob_files)
[ -n "$before" ] || fail "the repository has no blob files"
r=$(post retention/gc "$(jq -nc --arg r "$R" '{repo_path:$r,dry_run:true,force:true}')")
expect_code 200 "dry-run gc" "$r"
[ "$(body_of "$r" | jq '.dry_run')" = true ] || fail "gc answer is no dry run: $(body_of "$r")"
[ "$(blob_files)" = "$before" ] || fail "the dry run changed the blob files"

# 4. safety presets
r=$(post retention/reset-safety '{"safety_preset":"paranoid"}')
expect_code 200 "reset-safety paranoid" "$r"
[ "$(body_of "$r" | jq '.safety_params.margin_between_gc')" = 86400000000000 ] ||
  fail "paranoid margin: $(body_of "$r")"
r=$(post retention/reset-safety '{"safety_preset":"Paranoid"}')
expect_code 400 "reset-safety Paranoid" "$r"

# 5. the ransomware lock stops retention until released
r=$(post cross-repo/ransomware-lock '{"locked":true}')
expect_code 200 "ransomware lock on" "$r"
[ "$(body_of "$r" | jq '.ransomware_locked')" = true ] || fail "lock not on: $(body_of "$r")"
r=$(post retention/apply "$APPLY")
expect_code 423 "apply under the ransomware lock" "$r"
[ "$(body_of "$r" | jq -r '.error.code')" = deletion_locked ] || fail "lock refusal code: $(body_of "$r")"
r=$(post cross-repo/ransomware-lock '{"locked":false}')
expect_code 200 "ransomware lock off" "$r"
r=$(post retention/apply "$APPLY")
expect_code 200 "apply after the lock" "$r"

# 6. background verification, before and after a blob file is lost
verify_started() { [ "$(curl -s -X POST "$U/oversight/verify?repo_path=$R" | jq -r '.status')" = started ]; }
verify_done() { [ "$(curl -s "$U/oversight/verify?repo_path=$R" | jq -r '.running')" = false ]; }
verify_missing() { curl -s "$U/oversight/verify?repo_path=$R" | jq '.missing_blobs'; }
wait_for 30 verify_started || fail "verify did not start: $(curl -s -X POST "$U/oversight/verify?repo_path=$R")"
wait_for 300 verify_done || fail "verify did not end"
[ "$(verify_missing)" = 0 ] || fail "missing blobs before any loss: $(curl -s "$U/oversight/verify?repo_path=$R")"
victim=$(find "$R/qz" -type f -name '*.qz' | head -n 1)
[ -n "$victim" ] || fail "no blob file to remove"
rm "$victim"
# The key of the first run is freed right after it ended.
wait_for 30 verify_started || fail "the second verify did not start"
wait_for 300 verify_done || fail "the second verify did not end"
[ "$(verify_missing)" = 1 ] || fail "want one missing blob: $(curl -s "$U/oversight/verify?repo_path=$R")"
r=$(call "$U/oversight/cleanup-logs?action=verify")
expect_code 200 "cleanup logs" "$r"
[ "$(body_of "$r" | jq --arg r "$R" '[.items[]? | select(.repo_path == $r and .error == "missing=1 corrupt=0")] | length')" -ge 1 ] ||
  fail "no verify entry for R: $(body_of "$r")"

# 7. paused repositories and pending syncs
CR=cloud://1/x
r=$(post pending-syncs/pause "$(jq -nc --argjson n "$N" --arg r "$CR" '{source_id:$n,repo_path:$r}')")
expect_code 200 "pause" "$r"
r=$(call "$U/pending-syncs/paused-repos?source_id=$N")
[ "$(body_of "$r" | jq -c '.paused_repos')" = "[\"$CR\"]" ] || fail "paused repos: $(body_of "$r")"
r=$(call "$U/pending-syncs/paused-repos?source_ids=$N,x")
[ "$(body_of "$r" | jq -c '.paused_repos_by_source')" = "{\"$N\":[\"$CR\"]}" ] || fail "paused by source: $(body_of "$r")"
r=$(post pending-syncs/resume "$(jq -nc --argjson n "$N" --arg r "$CR" '{source_id:$n,repo_path:$r}')")
expect_code 200 "resume" "$r"
r=$(call "$U/pending-syncs/paused-repos?source_id=$N")
[ "$(body_of "$r" | jq -c '.paused_repos')" = "[]" ] || fail "paused repos after resume: $(body_of "$r")"
r=$(call "$U/pending-syncs/summary")
[ "$(body_of "$r" | jq -c .)" = '{"pending":0,"syncing":0,"complete":0,"abandoned":0,"total":0}' ] ||
  fail "pending-syncs summary: $(body_of "$r")"

# 8. oversight, patrol and guard reads, their services running or not
r=$(call "$U/oversight/health")
case "$(code_of "$r")" in
  503) [ "$(body_of "$r" | jq -r '.error.code')" = service_unavailable ] || fail "health 503: $(body_of "$r")" ;;
  200) [ "$(body_of "$r" | jq -r '.overall_score | type')" = number ] || fail "health: $(body_of "$r")" ;;
  *) fail "health: status $(code_of "$r")" ;;
esac
r=$(call "$U/oversight/patrol")
expect_code 200 "patrol status" "$r"
[ "$(body_of "$r" | jq -r '.is_running | type')" = boolean ] || fail "patrol status: $(body_of "$r")"
r=$(call "$U/cross-repo/alerts")
expect_code 200 "cross-repo alerts" "$r"
[ "$(body_of "$r" | jq -r 'type')" = array ] || fail "cross-repo alerts: $(body_of "$r")"

echo "PASS: maintenance"
