#!/usr/bin/env bash
# Checks the #include "..." lines of src/ against the layering of the folders:
# each folder includes only from itself and the folders below it. Run by
# scripts/test.sh; exits 1 and lists every include against the direction.
#
#   platform     nothing of the suite (rtl and ijl not even the rest of platform)
#   foundation   platform
#   imaging      foundation          net    foundation
#   display      imaging (command objects and the animations only through
#                interfaces display declares)
#   camera       display, net
#   streaming    display, net (the camera only through foundation's interfaces)
#   engines      camera and what it stands on
#   audio        streaming, engines and what they stand on
#   windows      audio and what it stands on
# "Below" is transitive: a folder may use everything its allowed folders may.
# There are no exceptions. docs/threads.md explains the layering.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder may include besides itself (the full set, already closed).
declare -A ALLOWED=(
  [platform/rtl]=""
  [platform/ijl]=""
  [platform]="platform/rtl platform/ijl"
  [foundation]="platform"
  [imaging]="platform foundation"
  [net]="platform foundation"
  [display]="platform foundation imaging"
  [camera]="platform foundation imaging display net"
  [streaming]="platform foundation imaging display net"
  [engines]="platform foundation imaging display net camera"
  [audio]="platform foundation imaging display net camera streaming engines"
  [windows]="platform foundation imaging display net camera streaming engines audio"
)

# The layer of a file under src/ (platform/<x> for the platform layers), in
# LAYER; set rather than printed, so that no subshell runs per include.
layer_of_path() {
  local p=${1#src/}
  case "$p" in
    platform/rtl/* | platform/ijl/*) p=${p#platform/} && LAYER=platform/${p%%/*} ;;
    platform/*) LAYER=platform ;;
    */*) LAYER=${p%%/*} ;;
    *) LAYER="" ;;
  esac
}

# Whether layer L may be used from a file allowed the layers in SET (or its own layer OWN).
allowed() {
  local l=$1 own=$2 set=$3 a
  [ "$l" = "$own" ] && return 0
  # platform/<x> inside platform is "platform", except the two standalone layers.
  if [ "$own" = platform ] && [ "${l%%/*}" = platform ]; then return 0; fi
  for a in $set; do
    [ "$l" = "$a" ] && return 0
    [ "$a" = platform ] && [ "${l%%/*}" = platform ] && return 0
  done
  return 1
}

# A path with its "./" and "dir/../" steps taken out, in NORMAL.
normalize() {
  local -a parts=() out=()
  local part
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case "$part" in
      "" | .) ;;
      ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  NORMAL="${out[*]}"
}

echo "layering: checking the #include lines of every file under src/ against the folders' layering"
bad=0
# Every file's folder must be known, includes or not.
while IFS= read -r -d '' file; do
  layer_of_path "$file"
  [ -z "$LAYER" ] && continue  # package.cpp and friends sit on top of everything
  if [ -z "${ALLOWED[$LAYER]+known}" ]; then
    echo "layering: $file is in a folder the layering does not know (add it to $0)"
    bad=1
  fi
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

# One grep lists every include line as FILE:LINE:TEXT.
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  n=${rest%%:*}
  line=${rest#*:}
  layer_of_path "$file"
  own=$LAYER
  [ -z "$own" ] && continue
  set=${ALLOWED[$own]-__unknown__}
  [ "$set" = __unknown__ ] && continue  # reported above
  [[ $line =~ $include_re ]] || continue
  inc=${BASH_REMATCH[1]}
  dir=${file%/*}
  if [ -f "$dir/$inc" ]; then
    target="$dir/$inc"
  elif [ -f "src/$inc" ]; then
    target="src/$inc"
  elif [ -f "src/platform/$inc" ]; then
    target="src/platform/$inc"
  else
    continue  # not the suite's (generated or a library's)
  fi
  normalize "$target"
  layer_of_path "$NORMAL"
  l=${LAYER:-top}
  if allowed "$l" "$own" "$set"; then continue; fi
  echo "layering: $file:$n includes \"$inc\" ($l), above $own"
  bad=1
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src | sort -t: -k1,1 -k2,2n)

if [ $bad = 1 ]; then
  echo "layering: includes against the direction of the layering (see docs/threads.md)"
  exit 1
fi
echo "layering: ok"
