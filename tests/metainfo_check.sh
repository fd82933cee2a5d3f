#!/usr/bin/env bash
# Validates AppStream metadata with the system's appstreamcli, pedantic and
# offline, and fails on any remark that packaging/linux/appstream-remarks
# does not allow by name:
#   tests/metainfo_check.sh path/to/ID.metainfo.xml
set -euo pipefail
metainfo=$1
allowed_file=$(cd "$(dirname "$0")/.." && pwd)/packaging/linux/appstream-remarks
# Its status is not the verdict: AppStream 1.0 fails on any warning, allowed
# or not; a failure with no remark to read (an unreadable file) fails here.
status=0
findings=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || status=$?
# Each remark, "S: ID:LINE: tag argument...", as "S tag argument...".
remarks=$(sed -n 's/^\([EWIP]\): [^ ]*:[0-9~]*: \(.*\)$/\1 \2/p' <<<"$findings")
allowed=$(grep -v -e '^#' -e '^$' "$allowed_file")
left=$(while read -r remark; do
    [ -n "$remark" ] || continue
    # Allowed: the entry whole, or the entry's tag where it names no argument.
    grep -qxF -e "$remark" -e "$(cut -d ' ' -f 1,2 <<<"$remark")" <<<"$allowed" || echo "$remark"
done <<<"$remarks")
unread=$(grep -E '^[EWIP]: ' <<<"$findings" | grep -cvE '^[EWIP]: [^ ]*:[0-9~]*: ' || true)
[ -z "$left" ] && [ "$unread" = 0 ] && { [ "$status" = 0 ] || [ -n "$remarks" ]; } || {
    echo "appstreamcli validate $metainfo (version $(appstreamcli --version | sed 's/.* //')): remarks not allowed in $allowed_file:" >&2
    echo "$findings" >&2
    exit 1
}
echo "AppStream metadata valid: $metainfo (appstreamcli $(appstreamcli --version | sed 's/.* //'); remarks allowed by name: $(grep -c . <<<"$remarks" || true))"
