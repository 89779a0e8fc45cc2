# Shared by the scripts: the repository root and the job count. ccache keeps
# its default folder, so repeated builds on one machine reuse compiled objects.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
