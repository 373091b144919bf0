# What the program runners (run_with_peer.sh, dead_display.sh) check of a
# run, given before their own arguments: [--expect REGEX]... [--status N].
# Sourced.

# Reads those options from "$@" into expect (the REGEXes) and status (0
# unless given); taken is how many arguments they were, for the caller to
# shift.
read_expectations() {
  expect=()
  status=0
  taken=0
  while [ "${1:-}" = --expect ] || [ "${1:-}" = --status ]; do
    case "$1" in
    --expect) expect+=("$2") ;;
    --status) status=$2 ;;
    esac
    shift 2
    taken=$((taken + 2))
  done
}

# Whether each REGEX of expect matches a line of one of FILES; the first
# that does not is named on standard error after WHO.
#   expectations_met WHO FILES...
expectations_met() {
  local who=$1 e
  shift
  for e in "${expect[@]}"; do
    grep -Eq -- "$e" "$@" || { echo "$who no line matching: $e" >&2; return 1; }
  done
}
