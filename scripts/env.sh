# Sourced by the scripts: lets ccache share objects between checkouts in different
# folders (paths are made relative to the checkout) and between the test and pip builds.
export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_NOHASHDIR=true
export CCACHE_COMPILERCHECK=content
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
# ccache fails every compile when it cannot write its folder (under HOME unless CCACHE_DIR says
# otherwise, and a service account's HOME may not be writable): build without it there.
if ! mkdir -p "$(ccache -k cache_dir)" 2>/dev/null || [ ! -w "$(ccache -k cache_dir)" ]; then
  export CCACHE_DISABLE=true
fi
