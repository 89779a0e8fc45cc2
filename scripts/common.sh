# Shared by the scripts: the repository root and the job count. ccache keeps
# its default folder, so repeated builds on one machine reuse compiled objects.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# The Node.js that scripts/install-deps put into .tools/ (where the system's
# is older than the web interface's build needs) comes first.
if [ -x "$root/.tools/node_modules/.bin/node" ]; then
  case ":$PATH:" in
    *":$root/.tools/node_modules/.bin:"*) ;;
    *) export PATH="$root/.tools/node_modules/.bin:$PATH" ;;
  esac
fi
# Node.js 20.19 or newer, and npm: what the web interface's build needs.
node_ok() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 &&
    node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null
}
