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
# Configures a build folder with its preset. A folder first configured with
# another compiler (the builds moved from g++ to clang) starts from an empty
# cache: CMake would otherwise reset the cache half-way and drop the preset's
# flags.
configure_preset() {
  local preset="$1" dir="$root/build/$1"
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake --preset "$preset" -S "$root" >/dev/null
}
