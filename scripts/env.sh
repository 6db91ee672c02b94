# Sourced by the scripts: lets ccache share objects between checkouts in different
# folders (paths are made relative to the checkout) and between the test and pip builds.
export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_NOHASHDIR=true
export CCACHE_COMPILERCHECK=content
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
