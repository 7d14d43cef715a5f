#!/usr/bin/env bash
# The export list and the public header name exactly the functions of the C
# interface:  check_export_list.sh <export list> <public header> <expected names>
set -euo pipefail
exports=$1 header=$2 expected_file=$3
expected=$(grep -v '^#' "$expected_file" | sort -u)
listed=$(sed -n '/global:/,/local:/p' "$exports" | grep -oE '^\s*nq_[a-z0-9_]+;' | tr -d ' ;' | sort -u)
declared=$(grep -oE 'NQ_API [^(]*\bnq_[a-z0-9_]+\(' "$header" | grep -oE 'nq_[a-z0-9_]+\($' | tr -d '(' | sort -u)
status=0
for what in listed declared; do
  if [[ "${!what}" != "$expected" ]]; then
    echo "FAIL: the $what functions differ from the interface (< expected, > $what):" >&2
    diff <(echo "$expected") <(echo "${!what}") >&2 || true
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "export list and header: $(wc -l <<<"$expected") functions"
exit $status
